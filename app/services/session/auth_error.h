#pragma once
// The error that carries a message for the user out of the session's operations (login,
// registration, direct chats, the recovery key). The message is already translated; screens
// show it as it stands.

#include <stdexcept>
#include <string>

namespace brelo {

class AuthError : public std::runtime_error {
 public:
  explicit AuthError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

}  // namespace brelo
