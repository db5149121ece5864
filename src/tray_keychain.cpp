// The tray's keychain in the shell: the token store.
#include "tray.hpp"

namespace quibel::tray {

Keychain token_store_keychain() {
  using auth::TokenStore;
  return {TokenStore::get_access_token,   TokenStore::get_session_token,   TokenStore::get_workspace_slug,
          TokenStore::clear_access_token, TokenStore::clear_session_token, TokenStore::clear_workspace_slug};
}

}  // namespace quibel::tray
