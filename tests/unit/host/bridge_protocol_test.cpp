#include "host/core/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace {

using json = host::Json;

TEST(BridgeProtocol, KeysAreFreshAndHexadecimal) {
  auto a = host::make_bridge_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, host::make_bridge_key());
}

TEST(BridgeProtocol, MessagesNeedTheKeyAndACommandName) {
  const std::string key = "00112233445566778899aabbccddeeff";
  struct Case {
    json message;
    bool accepted;
  } cases[] = {
      {{{"cmd", "cmd_ui_text"}, {"args", {{"scope", "splash"}}}, {"key", key}}, true},
      {{{"cmd", "cmd_ui_text"}, {"key", key}}, true},
      {{{"cmd", "cmd_ui_text"}, {"args", nullptr}, {"key", key}}, true},
      {{{"cmd", "cmd_ui_text"}, {"args", json::object()}}, false},
      {{{"cmd", "cmd_ui_text"}, {"key", "00112233445566778899aabbccddeefe"}}, false},
      {{{"cmd", "cmd_ui_text"}, {"key", key.substr(1)}}, false},
      {{{"cmd", "cmd_ui_text"}, {"key", 7}}, false},
      {{{"cmd", 3}, {"key", key}}, false},
      {json::array({"cmd_ui_text", key}), false},
  };
  for (const auto& c : cases) {
    auto m = host::parse_bridge_message(c.message.dump(), key);
    EXPECT_EQ(m.has_value(), c.accepted) << c.message;
  }
  EXPECT_FALSE(host::parse_bridge_message("{not json", key));
  auto m = host::parse_bridge_message(json{{"cmd", "c"}, {"key", key}}.dump(), key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args, json::object());
}

TEST(BridgeProtocol, RepliesAndEventsAreJson) {
  EXPECT_EQ(json::parse(host::bridge_reply(true, 3)), (json{{"ok", true}, {"value", 3}}));
  EXPECT_EQ(json::parse(host::bridge_reply(false, "no")), (json{{"ok", false}, {"error", "no"}}));
  // Invalid UTF-8 from the system never breaks an answer.
  EXPECT_NO_THROW(host::bridge_reply(true, std::string("\xff\xfe")));
  // Bytes are named by their token and size, behind a first character no JSON reply begins with.
  EXPECT_EQ(host::bytes_reply("0123abcd", 42), "#0123abcd:42");
  // The script calls nothing before the document it runs in proves to be one of the shell's own.
  EXPECT_EQ(host::event_script("a\"b", {{"k", "</script>"}}),
            R"((window.top === window && window.location.host === "localhost" && )"
            R"((window.location.protocol === "app:" || window.location.protocol === "shell:")) && )"
            R"(window.__QUIBEL_IPC__ && window.__QUIBEL_IPC__.__emit("a\"b", {"k":"</script>"}))");
}

}  // namespace
