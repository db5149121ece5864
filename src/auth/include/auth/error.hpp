// The one error of the sign-in and session code. The page receives its text as a plain JSON string.
#pragma once

#include <string>

#include "auth/token_store.hpp"

namespace quibel::auth {

class AuthCommandError {
 public:
  enum class Kind { Store, Http, Backend, Shell, MissingAuthState };

  static AuthCommandError store(TokenStoreError e) { return {Kind::Store, "token store: " + e.text()}; }
  static AuthCommandError http(const std::string& message) { return {Kind::Http, "http: " + message}; }
  static AuthCommandError backend(const std::string& message) { return {Kind::Backend, "backend: " + message}; }
  static AuthCommandError shell(const std::string& message) { return {Kind::Shell, "shell: " + message}; }
  static AuthCommandError missing_auth_state() { return {Kind::MissingAuthState, "missing auth state"}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  AuthCommandError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace quibel::auth
