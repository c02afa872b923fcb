// The two base interfaces that every peer object implements: Requester, which receives
// diagnostic messages, and Destroyable, which breaks ownership cycles on demand; and
// Lockable, for request objects that callers may lock around a sequence of calls.
// Ownership: implementations are held by shared pointers. A request object holds its
// requester only to call it back; whoever created the requester keeps it alive. destroy()
// releases what an object holds of its peers; the object's owner still drops its own
// pointer afterwards.
// Threads: message() and getRequesterName() are called from the channel-protocol library's
// threads or inside the call that caused them, so an implementation guards its own state
// and does not block. destroy() may be called from any thread. lock() and unlock() come in
// pairs on the same thread; the lock is recursive, so the holder may call the object again.
#ifndef MORVEL_REQUESTER_H
#define MORVEL_REQUESTER_H

#include <memory>
#include <string>

namespace tarvic {
namespace morvel {

enum MessageType { infoMessage = 0, warningMessage = 1, errorMessage = 2, fatalErrorMessage = 3 };

// "info", "warning", "error", "fatalError"; "unknown" for any other value.
std::string getMessageTypeName(MessageType messageType);

class Requester {
 public:
  typedef std::shared_ptr<Requester> shared_pointer;
  virtual ~Requester() = default;
  virtual std::string getRequesterName() = 0;
  virtual void message(const std::string& message, MessageType messageType) = 0;
};

class Destroyable {
 public:
  typedef std::shared_ptr<Destroyable> shared_pointer;
  virtual void destroy() = 0;
  virtual ~Destroyable() = default;
};

class Lockable {
 public:
  virtual ~Lockable() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

typedef std::shared_ptr<Requester> RequesterPtr;

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_REQUESTER_H
