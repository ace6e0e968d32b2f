/*
 * Implements Error as a pointer to one immutable node, where a null pointer means no error. Is
 * walks the causes depth first and compares node identity, so errors with the same text still
 * differ. SystemErrorOf attaches a SystemError payload, which IsNotExist later finds through As.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velmora {

Error Error::Make(std::string message, std::vector<Error> causes, std::any payload) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)});
  return e;
}

Error Error::New(std::string message) { return Make(std::move(message), {}, {}); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  return Make(std::move(message), std::move(causes), {});
}

// The function-static empty string lets an empty Error still return a reference.
const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> none;
  return node_ ? node_->causes : none;
}

const std::any* Error::Payload() const { return node_ ? &node_->payload : nullptr; }

// An empty value on either side gives false, so Is never matches an empty target.
bool Is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error SystemErrorOf(int code, std::string_view what) {
  std::string text = std::strerror(code);
  // An empty what gives the strerror text alone; otherwise the text is prefixed with "what: ".
  std::string message = what.empty() ? text : fmt::format("{}: {}", what, text);
  return Error::WithPayload(std::move(message), SystemError{code});
}

// Because As searches the causes, an Errorf that wraps SystemErrorOf(ENOENT, ...) still counts.
bool IsNotExist(const Error& err) {
  const SystemError* se = As<SystemError>(err);
  return se && se->code == ENOENT;
}

}  // namespace velmora
