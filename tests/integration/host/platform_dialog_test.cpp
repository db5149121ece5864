// The dialog family: dialogs open only after the user acted, and what is saved joins the scope.

#include <chrono>

#include "platform_fixture.hpp"

namespace {

using namespace platform_test;

// Waits for a dialog of `type` to show and gives it to `answer` on the main thread until it goes:
// a file chooser still reading its folder may drop the answer (the user would simply click again).
void answer_dialog(GType type, const std::function<void(GtkDialog*)>& answer) {
  // answers counts how often the dialog has been answered, and last is when that happened, so a
  // repeat answer waits at least one second.
  int answers = 0;
  auto last = std::chrono::steady_clock::now();
  // The lambda runs on the main thread and is tried again until it returns true. gone is false if
  // that never happens.
  const bool gone = harness::on_main_eventually([&] {
    bool open = false;
    // gtk_window_list_toplevels gives a new list that the caller frees. The widgets in it are not
    // referenced, so they are used only within this pass.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      GtkWidget* t = GTK_WIDGET(l->data);
      // Only visible toplevels of `type` or a subtype count, so a dialog that is already hidden
      // does not keep the wait going.
      if (!G_TYPE_CHECK_INSTANCE_TYPE(t, type) || !gtk_widget_get_visible(t)) continue;
      open = true;
      // The first sighting is answered at once. After that, an answer goes only to a dialog still
      // open a second after the last one, so a chooser that dropped the answer gets it again
      // without being answered on every pass.
      if (answers == 0 || std::chrono::steady_clock::now() - last > std::chrono::seconds(1)) {
        answer(GTK_DIALOG(t));
        ++answers;
        last = std::chrono::steady_clock::now();
      }
    }
    g_list_free(all);
    // Both are needed: with just !open, the wait would end before the dialog had ever shown.
    return answers > 0 && !open;
  });
  EXPECT_TRUE(gone) << (answers == 0 ? "no dialog showed" : "the dialog stayed open");
}

TEST(PlatformCommands, DialogsOpenOnlyAfterTheUserActedAndWhatIsSavedJoinsTheScope) {
  auto w = loaded("quibel-editor-dialogs");
  // The script runs inside a voided async function, so evaluate does not wait on it. Results come
  // back only through report() and wait_report.
  auto run = [&](const std::string& script) { harness::evaluate(**w, "void (async function () {" + script + "})()"); };

  // No press has reached the window yet, so both commands are refused.
  run(R"JS(
    report("unasked", { open: await call("dialog.open", {}), message: await call("dialog.message", { message: "hi" }) });
  )JS");
  EXPECT_EQ(harness::wait_report("unasked"),
            (json{{"open", failed("dialog.open needs a user action in the window first")},
                  {"message", failed("dialog.message needs a user action in the window first")}}));

  press("quibel-editor-dialogs", true);
  const std::string target = (home / "saved.txt").string();
  // The save is started but not awaited, so the second dialog.message is asked while the chooser
  // is open and must be refused. Once the chooser is answered, writing to the returned path shows
  // that the path joined the scope.
  run(R"JS(
    var saving = call("dialog.save", { options: { defaultPath: )JS" + json(target).dump() + R"JS( } });
    var second = await call("dialog.message", { message: "again" });
    var path = await saving;
    report("saved", { second: second, path: path,
                      write: await call("fs.write_file", { path: path.ok, data: [104, 105] }) });
  )JS");
  answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkDialog* d) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), home.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "saved.txt");
    gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(harness::wait_report("saved"), (json{{"second", failed("a dialog is already open in this window")},
                                                 {"path", ok(target)},
                                                 {"write", ok(nullptr)}}));
  std::ifstream in(target);
  // The bytes 104 and 105 sent by the page arrive as "hi".
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi");

  // The window gets another press and release before each of the later dialogs.
  press("quibel-editor-dialogs", true);
  run(R"JS(
    report("message", await call("dialog.message", { message: "Sign out?", buttons: "OkCancel", kind: "warning" }));
  )JS");
  // The window is closed rather than a button clicked, and with OkCancel buttons the call still
  // settles to "Cancel".
  answer_dialog(GTK_TYPE_MESSAGE_DIALOG, [](GtkDialog* d) { gtk_window_close(GTK_WINDOW(d)); });
  EXPECT_EQ(harness::wait_report("message"), ok("Cancel"));

  press("quibel-editor-dialogs", true);
  run(R"JS(report("cancelled", await call("dialog.open", { options: { multiple: true } }));)JS");
  answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); });
  // A cancelled chooser settles to ok(null), not to an error.
  EXPECT_EQ(harness::wait_report("cancelled"), ok(nullptr));
}

}  // namespace

// The fixture's run makes the temporary HOME and starts the GTK application before the tests run.
int main(int argc, char** argv) { return platform_test::run(argc, argv); }
