// TLS on a connection: the SSL contexts, the handshakes of both sides and the writes through
// the engine, which only the I/O thread drives.

#include "netTls.h"
#include "netConnection.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

namespace {

// The subject common name of the peer's certificate; "" without one.
std::string peerCommonName(SSL* ssl) {
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr)
    return std::string();
  char name[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                                sizeof name) < 0)
    name[0] = '\0';
  X509_free(certificate);
  return name;
}

}  // namespace

// Why a handshake failed, in a few words: the certificate check's own reason when that was it.
std::string handshakeFailure(SSL* ssl, const asio::error_code& error) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
    return "the peer closed the connection during the handshake";
  if (error.category() == asio::error::get_ssl_category()) {
    // What a TLS engine makes of plain frames: the record's version bytes are not TLS's.
    if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_WRONG_VERSION_NUMBER)
      return "the host does not speak TLS (it answered in plain frames)";
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value())))
      return reason;
  }
  return error.message();
}

std::unique_ptr<asio::ssl::context> makeTlsContext(const NetConfig& config, bool server,
                                                   std::string* error) {
  std::unique_ptr<asio::ssl::context> context(new asio::ssl::context(
      server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client));
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(asio::ssl::context::default_workarounds |
                       asio::ssl::context::no_compression);
  // A key with a pass phrase is refused rather than asked for on a terminal.
  context->set_password_callback(
      [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
  auto cannotUse = [error](const char* setting, const std::string& file,
                           const asio::error_code& code) {
    *error = std::string("TLS: cannot use ") + setting + "=" + file + ": " + code.message();
    return nullptr;
  };
  if (server && (config.tlsCert.empty() || config.tlsKey.empty())) {
    *error = "TLS: serving with LANTRA_TLS=on needs LANTRA_TLS_CERT and LANTRA_TLS_KEY";
    return nullptr;
  }
  if (config.tlsCert.empty() != config.tlsKey.empty()) {
    *error = "TLS: LANTRA_TLS_CERT and LANTRA_TLS_KEY are given together or not at all";
    return nullptr;
  }
  if (config.tlsCa.empty() && (!server || config.tlsVerifyClient)) {
    *error = server ? "TLS: LANTRA_TLS_VERIFY_CLIENT=on needs LANTRA_TLS_CA"
                    : "TLS: a client needs LANTRA_TLS_CA to check the hosts it reaches";
    return nullptr;
  }
  asio::error_code code;
  if (!config.tlsCert.empty()) {
    context->use_certificate_chain_file(config.tlsCert, code);
    if (code)
      return cannotUse("LANTRA_TLS_CERT", config.tlsCert, code);
    context->use_private_key_file(config.tlsKey, asio::ssl::context::pem, code);
    if (code)
      return cannotUse("LANTRA_TLS_KEY", config.tlsKey, code);
  }
  if (!config.tlsCa.empty()) {
    context->load_verify_file(config.tlsCa, code);
    if (code)
      return cannotUse("LANTRA_TLS_CA", config.tlsCa, code);
  }
  if (!server) {
    context->set_verify_mode(asio::ssl::verify_peer);
  } else if (config.tlsVerifyClient) {
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // Tells clients which CA their certificate must come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.tlsCa.c_str()))
      SSL_CTX_set_client_CA_list(native, names);
  } else {
    context->set_verify_mode(asio::ssl::verify_none);
  }
  return context;
}

void Connection::startServerHandshake() {
  stream_.reset(new TlsStream(socket_, *network_.serverTls));
  // The name on a client certificate that fails the check, for the one line that refuses it.
  stream_->set_verify_callback([this](bool verified, asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    if (!verified && X509_STORE_CTX_get_error_depth(store) == 0 && refusedName_.empty()) {
      char name[256] = "";
      if (X509* certificate = X509_STORE_CTX_get_current_cert(store))
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                                      sizeof name) > 0)
          refusedName_ = name;
    }
    return verified;
  });
  handshaking_ = true;
  handshakeSince_ = Clock::now();
  auto self = shared_from_this();
  // A TLS handshake record opens with 22: a peer that starts with anything else speaks plain
  // frames, and is told so in plain, the only way it can read.
  socket_.async_wait(tcp::socket::wait_read, [self](const asio::error_code& error) {
    if (self->closedIo_)
      return;
    if (error) {
      self->refusePeer("no TLS handshake: " + error.message(), false);
      return;
    }
    unsigned char first = 0;
    const ssize_t count = ::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count == 0) {
      self->refusePeer("closed before a TLS handshake", false);
      return;
    }
    if (count == 1 && first != 22) {
      self->refusePeer("plain frames, and this host speaks TLS only", true);
      return;
    }
    self->stream_->async_handshake(asio::ssl::stream_base::server,
                                   [self](const asio::error_code& error) {
                                     if (self->closedIo_)
                                       return;
                                     SSL* ssl = self->stream_->native_handle();
                                     if (error) {
                                       std::string reason = handshakeFailure(ssl, error);
                                       if (!self->refusedName_.empty())
                                         reason += " (certificate of " + self->refusedName_ + ")";
                                       self->refusePeer("TLS handshake failed: " + reason, false);
                                       return;
                                     }
                                     self->handshaking_ = false;
                                     self->lastReceive_ = Clock::now();
                                     self->certificateName_ = peerCommonName(ssl);
                                     self->serve();
                                   });
  });
}

void Connection::startClientHandshake(const asio::ip::address& address) {
  if (!network_.clientTls) {
    clientTlsFailed(network_.clientTlsError.substr(5));  // without its "TLS: "
    return;
  }
  stream_.reset(new TlsStream(socket_, *network_.clientTls));
  SSL* ssl = stream_->native_handle();
  // The host's certificate must name the host: the configured name, else the address it was
  // reached at.
  const std::string& name = network_.config.tlsServerName;
  if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str());
  }
  handshaking_ = true;
  handshakeSince_ = Clock::now();
  auto self = shared_from_this();
  stream_->async_handshake(asio::ssl::stream_base::client, [self](const asio::error_code& error) {
    if (self->closedIo_)
      return;
    if (error) {
      self->clientTlsFailed(handshakeFailure(self->stream_->native_handle(), error));
      return;
    }
    self->handshaking_ = false;
    self->connected();
  });
}

// Not logged here: the failure goes to whoever waits for the host (the channels still
// searching, and lastConnectFailure()), and they say it, once.
void Connection::clientTlsFailed(const std::string& reason) {
  const std::string text = "TLS: " + reason + " (host " + peer_ + ")";
  network_.connectFailed(text);
  network_.refusedBy(peer_);
  network_.unreachable(peer_, true);
  close(std::string());
}

// I/O thread, with TLS: one write in flight, of everything queued when it starts.
void Connection::flushTls() {
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (closed_)
      return;
    if (pending_.empty()) {
      flushing_ = false;
      return;
    }
    writing_.swap(pending_);
    pending_.clear();
    pendingSent_ = 0;
    writingBytes_ = writing_.size();
    lastSend_ = Clock::now();
  }
  auto self = shared_from_this();
  pipe_->writeAll(
      writing_.data(), writing_.size(), [self](const asio::error_code& error, std::size_t) {
        if (self->closedIo_)
          return;
        if (error) {
          // A host that refused this client after the handshake may have
          // closed before the first frames went.
          if (!self->accepted_ && !self->helloSeen_)
            self->clientTlsFailed("the host closed the connection after the handshake: " +
                                  error.message());
          else
            self->close("write failed: " + error.message());
          return;
        }
        {
          std::lock_guard<std::mutex> guard(self->writeMutex_);
          self->writingBytes_ = 0;
          self->recount();
        }
        self->writing_.clear();
        if (self->writing_.capacity() > kKeepQueueBytes)
          QueueBytes().swap(self->writing_);
        self->flushTls();
      });
}

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic
