// The TLS side of the network: each side's settings as an SSL context. The handshakes and the
// encrypted writes are Connection's (netTls.cpp), driven by the I/O thread alone.
// Owner: the Network holds the contexts it makes. Threads: makeTlsContext on any thread.
#ifndef LANTRA_NETTLS_H
#define LANTRA_NETTLS_H

#include <memory>
#include <string>

#include "netCommon.h"
#include "netConfig.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

// Why a handshake failed, in a few words: the certificate check's own reason when that was it.
std::string handshakeFailure(SSL* ssl, const asio::error_code& error);

// The TLS settings of one side as a context; null with a one-line error when they cannot be
// used. A host needs its certificate and key, and the CA when it checks its clients; a client
// needs the CA, and its certificate and key only for hosts that ask for one.
std::unique_ptr<asio::ssl::context> makeTlsContext(const NetConfig& config, bool server,
                                                   std::string* error);

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETTLS_H
