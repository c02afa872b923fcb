// CreateRequest turns a request text such as "record[process=true]field(value,alarm.severity)"
// into the request structure that channels are given with each request object.
// Ownership: getCreateRequest() hands out one shared instance that lives until process exit.
// Threads: any thread may use it at any time. It keeps the structures of recent texts (under
// a lock of its own) and hands out copies of them, so that every structure made from one
// text shares one type description; no two results of createRequest share values.
//
// The text is a sequence of parts (a part named twice is merged):
//   record[name=value,...]      options for the whole request
//   field(list)                 the fields to serve; also putField(list) and getField(list)
// where list is a comma-separated list of dotted field names, each optionally followed by
// [name=value,...] options of its own. Blanks between items are ignored. The result holds a
// structure per part; "record" holds "_options" with one string field per option; each named
// field is an empty structure nested by its dots, holding "_options" when it has options.
// The empty text gives an empty structure.
#ifndef MORVEL_CREATEREQUEST_H
#define MORVEL_CREATEREQUEST_H

#include <cstddef>
#include <memory>
#include <string>

#include "morvel/pvDataFwd.h"
#include "morvel/requester.h"

namespace tarvic {
namespace morvel {

class CreateRequest {
 public:
  typedef std::shared_ptr<CreateRequest> shared_pointer;

  // The request structure, or null when the text is malformed; the requester (may be null)
  // is then told why with message(text, errorMessage). No text makes it throw or crash.
  PVStructurePtr createRequest(const std::string& request,
                               const Requester::shared_pointer& requester) const;
  // Like createRequest, but every call with the same text gives the same structure, which is
  // read-only: nobody may change it, so that it can be handed on without a copy. For the few
  // fixed texts a library uses again and again (beyond a few dozen texts each call gives a
  // structure of its own again).
  PVStructurePtr sharedRequest(const std::string& request,
                               const Requester::shared_pointer& requester) const;
  // Whether the structure came from sharedRequest (and may not be changed).
  bool isShared(const PVStructurePtr& pvRequest) const;
};

const CreateRequest::shared_pointer& getCreateRequest();

// The longest request text createRequest accepts, in bytes (default 65536); a longer one
// gives null and a message naming the limit. Any thread may set or read it at any time.
void setMaxRequestTextBytes(std::size_t maxBytes);
std::size_t getMaxRequestTextBytes();

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_CREATEREQUEST_H
