// The listener: the TCP port a host serves on, its observer, accepting connections and
// forgetting them when they close.

#include "netConnection.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

void Network::listen() {
  startThread();
  std::string error;
  asio::ip::address address;
  int port = config.serverPortSet ? config.serverPort : kDefaultServerPort;
  asio::error_code code;
  address = asio::ip::make_address(config.serverAddress, code);
  if (config.accessFileSet)
    access = AccessRules::readFile(config.accessFile);
  if (!config.listenProblem.empty()) {
    error = "cannot listen: " + config.listenProblem;
  } else if (!access.problems().empty()) {
    // A broken rule file never means "allow everyone": nothing is served on the network.
    for (const std::string& problem : access.problems())
      error += (error.empty() ? "cannot listen: " : "; ") + problem;
  } else if (config.tls && !serverTls) {
    // Never in the clear instead: no port at all.
    error = "cannot listen: " + serverTlsError;
  } else if (code) {
    error = "cannot listen: LANTRA_SERVER_ADDRESS=" + config.serverAddress +
            " is not a numeric address";
  } else {
    acceptor_.reset(new tcp::acceptor(io));
    auto tryPort = [&](int candidate) {
      asio::error_code result;
      acceptor_->close(result);
      acceptor_->open(address.is_v6() ? tcp::v6() : tcp::v4(), result);
      if (!result)
        acceptor_->set_option(tcp::acceptor::reuse_address(true), result);
      if (!result)
        acceptor_->bind(tcp::endpoint(address, static_cast<unsigned short>(candidate)), result);
      if (!result)
        acceptor_->listen(asio::socket_base::max_listen_connections, result);
      return result;
    };
    code = tryPort(port);
    // The default port taken (another host on this machine): any free port will do, and
    // search answers carry it.
    if (code == asio::error::address_in_use && !config.serverPortSet)
      code = tryPort(0);
    if (code) {
      std::string settings;
      if (config.serverAddressSet)
        settings = "LANTRA_SERVER_ADDRESS=" + config.serverAddress;
      if (config.serverPortSet)
        settings += (settings.empty() ? "" : ", ") + std::string("LANTRA_SERVER_PORT=") +
                    std::to_string(port);
      error = "cannot listen on " + endpointText(address, port) +
              (settings.empty() ? "" : " (" + settings + ")") + ": " + code.message();
      acceptor_.reset();
    }
  }
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    listenDone_ = true;
    listenError_ = error;
    if (error.empty()) {
      listening_.address = address.to_string();
      listening_.port = acceptor_->local_endpoint().port();
    }
  }
  post([this, address] {
    if (acceptor_) {
      accept();
      startResponders(address);
      const ListenAddress listening = listenAddress();
      directory->listening(listening.address, listening.port);
      directory->served(servedNamesSource.load());
    }
    notify();
  });
}

void Network::notify() {
  ListenObserver observer;
  ListenAddress address;
  std::string error;
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    if (!listenDone_)
      return;
    if (observer_ == nullptr) {
      // The error is the observer's to say; with none, the log says it, once.
      if (!listenError_.empty() && !listenErrorLogged_) {
        listenErrorLogged_ = true;
        logLine(listenError_);
      }
      return;
    }
    observer = observer_;
    address = listening_;
    error = listenError_;
  }
  observer(address, error);
}

void Network::setObserver(ListenObserver observer) {
  bool done;
  {
    std::lock_guard<std::mutex> guard(listenMutex_);
    observer_ = observer;
    done = listenDone_;
  }
  if (done)
    post([this] { notify(); });
}

ListenAddress Network::listenAddress() {
  std::lock_guard<std::mutex> guard(listenMutex_);
  return listening_;
}

void Network::accept() {
  acceptor_->async_accept([this](const asio::error_code& error, tcp::socket socket) {
    if (error) {
      if (error == asio::error::operation_aborted)
        return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](const asio::error_code&) { accept(); });
      return;
    }
    asio::error_code ignored;
    tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string peer = endpointText(remote.address(), remote.port());
    if (acceptedFull()) {
      ++counters.peersRefused;
      logPeer(peer, "refused a connection from " + peer +
                        ": too many connections (LANTRA_MAX_CONNECTIONS=" +
                        std::to_string(config.maxConnections) + ")");
      // A TLS client could not read a plain frame.
      if (!config.tls) {
        Bytes frame = wire::encodeError("too many connections (LANTRA_MAX_CONNECTIONS=" +
                                        std::to_string(config.maxConnections) + ")");
        ssize_t sent =
            ::send(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;
      }
      socket.close(ignored);
    } else {
      auto connection = std::make_shared<Connection>(*this, true, peer);
      accepted_.insert(connection);
      ++counters.connectionsAccepted;
      ++counters.connectionsOpen;
      connection->startAccepted(std::move(socket));
    }
    accept();
  });
}

void Network::connectionClosed(Connection* connection) {
  --counters.connectionsOpen;
  listFailed(connection);
  for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
    if (it->get() == connection) {
      accepted_.erase(it);
      return;
    }
  }
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->second.get() == connection) {
      clients_.erase(it);
      return;
    }
  }
}

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic
