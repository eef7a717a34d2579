// The TLS side of the exporter's own listener: a server context made from the web
// configuration's tls_server_config, and made again when its files change, so that a
// renewed certificate is served without a restart.
//
// Safe from any thread: every new connection asks for the context it is to use.
#ifndef QUELLMARK_HTTP_SERVER_TLS_H_
#define QUELLMARK_HTTP_SERVER_TLS_H_

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/last_read.h"
#include "config/web_config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace quellmark::http {

class ServerTLS {
 public:
  // Reads the certificate, its key and the client roots, and makes the first context.
  // Those given inline (cert, key, client_ca) are the same for every context; only
  // files are looked at again.
  // Fails with what is wrong with them:
  //   cert_file: open /etc/x/server.crt: No such file or directory
  //   key_file /etc/x/server.key does not match the certificate of cert_file ...
  static Result<std::shared_ptr<ServerTLS>> New(config::TLSServerConfig config);

  // The context for a connection that starts now. When one of the files has changed
  // since the context was made, they are read again, at most twice for each version
  // of them (base/last_read.h); when they cannot be used (a certificate renewed before
  // its key, say), the previous context stays in use and a warning is logged, once
  // for each version of the files.
  std::shared_ptr<boost::asio::ssl::context> Current();

  // Not for use: New makes it.
  explicit ServerTLS(config::TLSServerConfig config) : config_(std::move(config)) {}

 private:
  // The files as stat(2) shows them now, in config_'s order; fails when one cannot be.
  Result<FileLook> lookNow() const;

  const config::TLSServerConfig config_;

  std::mutex mu_;  // guards the state below
  std::shared_ptr<boost::asio::ssl::context> context_;
  LastRead made_;      // of the files that made context_
  LastRead refused_;   // of the last files that could not make one, since then
  std::string warned_;  // the last warning logged, so as not to repeat it
};

}  // namespace quellmark::http

#endif  // QUELLMARK_HTTP_SERVER_TLS_H_
