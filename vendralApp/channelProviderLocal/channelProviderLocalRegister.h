// The shell commands that start and stop the server of the "local" provider, declared for
// code inside the library, its tests and the tools plug-in's operator view; the host reaches
// them only through the exported registrar symbols. Not installed.
// Threads: the call functions run on the shell's thread, one at a time.
#ifndef VENDRAL_CHANNELPROVIDERLOCALREGISTER_H
#define VENDRAL_CHANNELPROVIDERLOCALREGISTER_H

#include "dravsh/dravsh.h"
#include "lantra/serverContext.h"
#include "pv/vendralExport.h"

extern "C" {
// Starts a server for a new, empty "local" provider; prints "server already started" when
// one runs. Blocks only for the creation of the server thread.
VENDRAL_API void startChannelProviderLocal(const dravshArgBuf* args);
// Prints "stopLantraServer", then stops the running server, if any, and returns after its
// thread has ended and a further 1.0 second has passed.
VENDRAL_API void stopChannelProviderLocal(const dravshArgBuf* args);

// The registrars, each entering its command in the shell on its first call only.
extern VENDRAL_API void (*pvar_func_startChannelProviderLocalRegister)(void);
extern VENDRAL_API void (*pvar_func_stopChannelProviderLocalRegister)(void);
}

namespace tarvic {
namespace vendral {

// Makes the server context of each new server; ServerContextImpl::create unless a test
// replaced it to watch the context's calls or make one of them fail. Set it only while no
// server runs.
typedef lantra::ServerContextImplPtr (*ServerContextCreator)();
extern ServerContextCreator channelProviderLocalContextCreator;

// For the operator view, on the shell's thread: the provider registered as "local" while a
// server runs, or null while none runs or the one started has not offered its provider yet.
// *started, when given, says whether a server was started and not stopped since.
VENDRAL_API lantra::ChannelProviderPtr channelProviderLocalServed(bool* started);

}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_CHANNELPROVIDERLOCALREGISTER_H
