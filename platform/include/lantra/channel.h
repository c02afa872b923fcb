// The channel-protocol interfaces: providers make channels for requesters, channels make
// request objects, and every answer comes back through a requester call-back.
// Ownership: every object here is held by shared pointers; objects that must hand themselves
// out keep a weak self-reference. Explicit destroy() calls break the cycles between a
// provider and its channels and between a channel and its request objects.
// Threads: call-backs arrive on the library's threads or inside the call that causes them.
// Requester interfaces inherit Requester virtually, so that one object can be the requester
// of several kinds (a channel requester and an RPC requester) with one name and one message sink.
#ifndef LANTRA_CHANNEL_H
#define LANTRA_CHANNEL_H

#include <cstdint>
#include <memory>
#include <string>

#include "morvel/monitor.h"
#include "morvel/pvDataFwd.h"
#include "morvel/requester.h"
#include "morvel/status.h"

namespace tarvic {
namespace lantra {

using morvel::BitSetPtr;
using morvel::Destroyable;
using morvel::FieldConstPtr;
using morvel::Lockable;
using morvel::MessageType;
using morvel::Monitor;
using morvel::MonitorPtr;
using morvel::MonitorRequester;
using morvel::PVArrayPtr;
using morvel::PVFieldPtr;
using morvel::PVStructurePtr;
using morvel::Requester;
using morvel::Status;
using morvel::String;
using morvel::StringBuilder;
using morvel::StructureConstPtr;

// Declared ahead because ChannelFind returns a provider before the provider class is defined; a
// shared_ptr to an incomplete type is enough for that.
class Channel;
class ChannelProvider;
typedef std::shared_ptr<Channel> ChannelPtr;
typedef std::shared_ptr<ChannelProvider> ChannelProviderPtr;

// The enumerators are unscoped, so none, read and readWrite are names of the whole lantra
// namespace.
enum AccessRights { none = 0, read = 1, readWrite = 2 };

// A search in progress; cancel() stops it.
class ChannelFind : public Destroyable {
 public:
  typedef std::shared_ptr<ChannelFind> shared_pointer;
  // The pointer type is spelled out because ChannelProvider is still incomplete here, so its
  // nested shared_pointer cannot be named yet.
  virtual std::shared_ptr<ChannelProvider> getChannelProvider() = 0;
  virtual void cancel() = 0;
};
typedef std::shared_ptr<ChannelFind> ChannelFindPtr;

// Unlike the other requester interfaces this one does not derive from Requester, so it carries no
// name or message sink and has to declare its own virtual destructor.
class ChannelFindRequester {
 public:
  typedef std::shared_ptr<ChannelFindRequester> shared_pointer;
  virtual ~ChannelFindRequester() = default;
  // status and wasFound are separate answers: a search can complete with a good status and still
  // report wasFound as false.
  virtual void channelFindResult(const Status& status, const ChannelFind::shared_pointer& find,
                                 bool wasFound) = 0;
};
typedef std::shared_ptr<ChannelFindRequester> ChannelFindRequesterPtr;

// The base of every request object: destroyable, and lockable around a sequence of calls.
class ChannelRequest : public Destroyable, public Lockable {
 public:
  typedef std::shared_ptr<ChannelRequest> shared_pointer;
};

// Processing moves no data: createChannelProcess leads to channelProcessConnect, and after that
// process() is answered by processDone with a status alone.
class ChannelProcess : public ChannelRequest {
 public:
  // Each request class redeclares shared_pointer to hide the inherited one; without this,
  // ChannelProcess::shared_pointer would name a pointer to the ChannelRequest base, which has no
  // process().
  typedef std::shared_ptr<ChannelProcess> shared_pointer;
  virtual void process(bool lastRequest) = 0;
};
typedef std::shared_ptr<ChannelProcess> ChannelProcessPtr;

class ChannelProcessRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelProcessRequester> shared_pointer;
  virtual void channelProcessConnect(const Status& status,
                                     const ChannelProcess::shared_pointer& channelProcess) = 0;
  virtual void processDone(const Status& status) = 0;
};

// A read takes no arguments for the data wanted; that choice is made once, by the pvRequest given
// to createChannelGet.
class ChannelGet : public ChannelRequest {
 public:
  typedef std::shared_ptr<ChannelGet> shared_pointer;
  virtual void get(bool lastRequest) = 0;
};
typedef std::shared_ptr<ChannelGet> ChannelGetPtr;

class ChannelGetRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelGetRequester> shared_pointer;
  // The structure and bit set are handed over only here. getDone brings just a status, so a
  // requester that wants the values must keep these two pointers from the connect call.
  virtual void channelGetConnect(const Status& status, const ChannelGet::shared_pointer& channelGet,
                                 const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) = 0;
  // ChannelPutRequester declares a getDone with the same signature. An object that implements both
  // interfaces has one override serving both, and the call itself does not tell which request was
  // answered.
  virtual void getDone(const Status& status) = 0;
};

// put() has no data argument, so the values to write travel through the structure and bit set
// received in channelPutConnect, which must be filled in before the call.
class ChannelPut : public ChannelRequest {
 public:
  typedef std::shared_ptr<ChannelPut> shared_pointer;
  virtual void put(bool lastRequest) = 0;
  // Answered by getDone, not putDone. It has no lastRequest flag, so only put() can mark the final
  // request.
  virtual void get() = 0;
};
typedef std::shared_ptr<ChannelPut> ChannelPutPtr;

class ChannelPutRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelPutRequester> shared_pointer;
  virtual void channelPutConnect(const Status& status, const ChannelPut::shared_pointer& channelPut,
                                 const PVStructurePtr& pvStructure, const BitSetPtr& bitSet) = 0;
  virtual void putDone(const Status& status) = 0;
  virtual void getDone(const Status& status) = 0;
};

// Combines a write and a read in one request object. putGet is answered by putGetDone, getPut by
// getPutDone and getGet by getGetDone; only putGet can carry the lastRequest mark.
class ChannelPutGet : public ChannelRequest {
 public:
  typedef std::shared_ptr<ChannelPutGet> shared_pointer;
  virtual void putGet(bool lastRequest) = 0;
  virtual void getPut() = 0;
  virtual void getGet() = 0;
};
typedef std::shared_ptr<ChannelPutGet> ChannelPutGetPtr;

class ChannelPutGetRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelPutGetRequester> shared_pointer;
  // Two structures are handed over, one for each direction, and no bit set accompanies them,
  // unlike in the plain get and put connect calls.
  virtual void channelPutGetConnect(const Status& status,
                                    const ChannelPutGet::shared_pointer& channelPutGet,
                                    const PVStructurePtr& pvPutStructure,
                                    const PVStructurePtr& pvGetStructure) = 0;
  virtual void putGetDone(const Status& status) = 0;
  virtual void getPutDone(const Status& status) = 0;
  virtual void getGetDone(const Status& status) = 0;
};

// An RPC request object. getRequesterName and message reach the client's requester.
class ChannelRPC : public Destroyable, public Requester, public Lockable {
 public:
  // ChannelRPC lists Destroyable and Lockable itself instead of deriving from ChannelRequest, so a
  // ChannelRPCPtr does not convert to a ChannelRequest pointer.
  typedef std::shared_ptr<ChannelRPC> shared_pointer;
  // Sends one request; the answer comes through ChannelRPCRequester::requestDone.
  // lastRequest: the request object destroys itself once the request has been handled.
  virtual void request(const PVStructurePtr& pvArgument, bool lastRequest) = 0;
};
typedef std::shared_ptr<ChannelRPC> ChannelRPCPtr;

class ChannelRPCRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelRPCRequester> shared_pointer;
  virtual void channelRPCConnect(const Status& status,
                                 const ChannelRPC::shared_pointer& channelRPC) = 0;
  // The response comes with the call-back itself, as the argument does with request(), so no
  // structure from the connect call is shared between successive requests.
  virtual void requestDone(const Status& status, const PVStructurePtr& pvResponse) = 0;
};
typedef std::shared_ptr<ChannelRPCRequester> ChannelRPCRequesterPtr;

// Works on a part of an array: offset and count select it on each call, while setLength changes
// the length and capacity. Each of the three methods has its own Done call-back in
// ChannelArrayRequester.
class ChannelArray : public ChannelRequest {
 public:
  typedef std::shared_ptr<ChannelArray> shared_pointer;
  virtual void putArray(bool lastRequest, int offset, int count) = 0;
  virtual void getArray(bool lastRequest, int offset, int count) = 0;
  virtual void setLength(bool lastRequest, int length, int capacity) = 0;
};
typedef std::shared_ptr<ChannelArray> ChannelArrayPtr;

class ChannelArrayRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelArrayRequester> shared_pointer;
  // pvArray is handed over only here; putArray and getArray pass just numbers, and their
  // call-backs just a status, so the requester keeps this pointer to reach the elements.
  virtual void channelArrayConnect(const Status& status,
                                   const ChannelArray::shared_pointer& channelArray,
                                   const PVArrayPtr& pvArray) = 0;
  virtual void putArrayDone(const Status& status) = 0;
  virtual void getArrayDone(const Status& status) = 0;
  virtual void setLengthDone(const Status& status) = 0;
};

class GetFieldRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<GetFieldRequester> shared_pointer;
  // Takes a second parameter, so it overloads rather than overrides the getDone of the get and put
  // requesters. A class implementing several of these must define each signature.
  virtual void getDone(const Status& status, const FieldConstPtr& field) = 0;
};

// Channel and ChannelRequester refer to each other. Channel comes first because ChannelRequester
// uses the nested Channel::ConnectionState, which needs the complete class, while Channel needs
// only a pointer to its requester.
class ChannelRequester;
typedef std::shared_ptr<ChannelRequester> ChannelRequesterPtr;

// One named connection to a provider, and the maker of all request objects. Each create method
// takes the requester that gets the answers and a pvRequest structure.
class Channel : public Requester, public Destroyable {
 public:
  typedef std::shared_ptr<Channel> shared_pointer;
  // The values run from 0 to 3 without gaps and match the order of ConnectionStateNames, so
  // DISCONNECTED, 2, finds the third name. A new state needs a new name in the same position and a
  // larger array.
  enum ConnectionState { NEVER_CONNECTED = 0, CONNECTED = 1, DISCONNECTED = 2, DESTROYED = 3 };
  // "NEVER_CONNECTED", "CONNECTED", "DISCONNECTED", "DESTROYED".
  static const char* const ConnectionStateNames[4];

  virtual std::shared_ptr<ChannelProvider> getProvider() = 0;
  virtual String getRemoteAddress() = 0;
  virtual ConnectionState getConnectionState() = 0;
  virtual String getChannelName() = 0;
  virtual std::shared_ptr<ChannelRequester> getChannelRequester() = 0;
  virtual bool isConnected() = 0;
  // The result is not returned but goes to GetFieldRequester::getDone, possibly before this call
  // returns.
  virtual void getField(const GetFieldRequester::shared_pointer& requester,
                        const String& subField) = 0;
  virtual AccessRights getAccessRights(const PVFieldPtr& pvField) = 0;
  // The request object is both returned and passed to the connect call-back. As that call-back may
  // run inside this call, before the caller has stored the result, the requester should use the
  // pointer it is passed there. The same holds for the other channel request creators.
  virtual ChannelProcess::shared_pointer createChannelProcess(
      const ChannelProcessRequester::shared_pointer& channelProcessRequester,
      const PVStructurePtr& pvRequest) = 0;
  virtual ChannelGet::shared_pointer createChannelGet(
      const ChannelGetRequester::shared_pointer& channelGetRequester,
      const PVStructurePtr& pvRequest) = 0;
  virtual ChannelPut::shared_pointer createChannelPut(
      const ChannelPutRequester::shared_pointer& channelPutRequester,
      const PVStructurePtr& pvRequest) = 0;
  virtual ChannelPutGet::shared_pointer createChannelPutGet(
      const ChannelPutGetRequester::shared_pointer& channelPutGetRequester,
      const PVStructurePtr& pvRequest) = 0;
  virtual ChannelRPC::shared_pointer createChannelRPC(
      const ChannelRPCRequester::shared_pointer& channelRPCRequester,
      const PVStructurePtr& pvRequest) = 0;
  // The monitor interfaces come from morvel, not from this header, so a monitor is not a
  // ChannelRequest.
  virtual MonitorPtr createMonitor(const std::shared_ptr<MonitorRequester>& monitorRequester,
                                   const PVStructurePtr& pvRequest) = 0;
  virtual ChannelArray::shared_pointer createChannelArray(
      const ChannelArrayRequester::shared_pointer& channelArrayRequester,
      const PVStructurePtr& pvRequest) = 0;
  virtual void printInfo() = 0;
  // Overloads the version without arguments; a derived class that overrides only one of them hides
  // the other for calls made through the derived type.
  virtual void printInfo(StringBuilder out) = 0;
};

class ChannelRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<ChannelRequester> shared_pointer;
  // May arrive inside createChannel, so the channel argument is the one to use, not a member the
  // caller assigns from the return value.
  virtual void channelCreated(const Status& status, const Channel::shared_pointer& channel) = 0;
  // The channel is passed along, so one requester can serve several channels and tell them apart.
  virtual void channelStateChange(const Channel::shared_pointer& channel,
                                  Channel::ConnectionState connectionState) = 0;
};

class ChannelProvider : public Destroyable {
 public:
  typedef std::shared_ptr<ChannelProvider> shared_pointer;
  static const short PRIORITY_MIN = 0;
  static const short PRIORITY_MAX = 99;
  // The default equals the minimum, 0, so a channel made with it can only be outranked, never
  // given a lower value within the range.
  static const short PRIORITY_DEFAULT = PRIORITY_MIN;

  virtual String getProviderName() = 0;
  virtual ChannelFind::shared_pointer channelFind(
      const String& channelName,
      const ChannelFindRequester::shared_pointer& channelFindRequester) = 0;
  virtual Channel::shared_pointer createChannel(
      const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
      short priority) = 0;
  // Differs from the overload above only in taking an explicit address for the channel.
  virtual Channel::shared_pointer createChannel(
      const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
      short priority, const String& address) = 0;
  // Providers that take no configuration, need no flushing or polling keep these.
  virtual void configure(PVStructurePtr /*pvStructure*/) {}
  // Empty rather than pure, so callers can flush or poll a provider of any kind without checking
  // whether it needs it.
  virtual void flush() {}
  virtual void poll() {}
};

// Gives out providers under a factory name, with separate calls for the shared instance and for a
// new one.
class ChannelProviderFactory {
 public:
  typedef std::shared_ptr<ChannelProviderFactory> shared_pointer;
  // No base class supplies a virtual destructor here, and implementations may be deleted through
  // this interface.
  virtual ~ChannelProviderFactory() = default;
  virtual String getFactoryName() = 0;
  virtual ChannelProvider::shared_pointer sharedInstance() = 0;
  virtual ChannelProvider::shared_pointer newInstance() = 0;
};
typedef std::shared_ptr<ChannelProviderFactory> ChannelProviderFactoryPtr;

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_CHANNEL_H
