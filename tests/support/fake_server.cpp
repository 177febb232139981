/*
 * Runs an httplib server, plain or TLS, on a loopback port for one test, and on first use builds a
 * throwaway PKI that the TLS variants serve from. TestPki creates a CA and four leaf certificates
 * with OpenSSL and writes them as PEM files into a temporary directory; it lives in a
 * function-local static, so every server in the process shares it. FakeServer keeps its state in
 * Impl. A pre-routing hook appends each request to a mutex-guarded list, and a second mutex with a
 * condition variable lets handlers or TLS handshakes block in hold() until release() or
 * destruction. start() binds the port, widens the backlog, runs the listen loop on its own thread
 * and waits until that loop runs; stop() and the destructor end the loop and join the thread.
 */
#include "fake_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

// Takes the OpenSSL free function as a template argument, so each smart-pointer alias below frees
// with its matching call and carries no deleter state.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, CloseFile>;

// Every OpenSSL or file step of the PKI set-up goes through this. A failure throws, so the static
// in pki() stays unbuilt and the next pki() call tries again.
void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificates: ") + what);
  }
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EC key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No config database is attached, so extension values are plain text. The context names the
  // issuer and the subject so that identifier extensions can be derived from them.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Validity of a certificate, in seconds from now.
struct Validity {
  // By default a certificate is valid from one day ago until 30 days ahead, so small clock
  // differences do not matter.
  long not_before = -24 * 3600;
  long not_after = 30L * 24 * 3600;
};

// A certificate for `key`, signed by `issuer_key` (itself when `issuer` is null).
Cert new_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              bool is_ca, const char* alt_names, long serial, Validity validity = {}) {
  Cert cert(X509_new());
  require(cert != nullptr, "new certificate");
  // The version field is zero-based: 2 marks an X.509 v3 certificate, which is needed for the
  // extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate signs itself. Its own subject becomes the issuer name, and at
  // the end its own key signs it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier goes in first. For a self-signed certificate, the authority key
  // identifier refers to the signer, which is this same certificate.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaf certificates are not CAs and allow only server authentication. Their host names come
    // solely from alt_names; CA certificates never read alt_names, which is why the CA call passes
    // null.
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
          "signing");
  return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  // File closes the handle when it leaves scope, also when the write fails and require throws.
  File file(std::fopen(path.c_str(), "wb"));
  require(file != nullptr && PEM_write_X509(file.get(), cert) == 1, "writing a certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "wb"));
  require(file != nullptr &&
              PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
}

struct CertAndKey {
  std::string cert;
  std::string key;
};

// The test PKI, made on first use and removed when the process ends.
struct TestPki {
  std::filesystem::path root;
  TestCaPaths ca;
  CertAndKey trusted;
  CertAndKey untrusted;
  CertAndKey wrong_name;
  CertAndKey expired;

  TestPki() {
    // mkdtemp replaces the six X's in place, so the pattern string becomes the path of the created
    // directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel_pki.XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
    root = pattern;

    Key ca_key = new_key();
    Cert ca_cert = new_cert("Varnel Test CA", ca_key.get(), nullptr, nullptr, true, nullptr, 1);
    ca.file = (root / "ca.pem").string();
    write_cert(ca.file, ca_cert.get());
    // A second copy of the CA is named after its subject hash: %08lx.0 gives eight hex digits plus
    // .0, ten characters, which fits the 16-byte buffer.
    const auto hashed = root / "ca_dir";
    std::filesystem::create_directory(hashed);
    char hash_name[16];
    std::snprintf(hash_name, sizeof hash_name, "%08lx.0", X509_subject_name_hash(ca_cert.get()));
    write_cert(hashed / hash_name, ca_cert.get());
    ca.dir = hashed.string();

    const char* loopback = "IP:127.0.0.1,DNS:localhost";
    // Each leaf gets its own serial, 2 to 5, after the CA's 1. trusted and expired differ only in
    // validity. wrong_name lacks the loopback names. untrusted passes no issuer, so it is
    // self-signed.
    trusted = issue("trusted", ca_cert.get(), ca_key.get(), loopback, 2);
    wrong_name = issue("wrong_name", ca_cert.get(), ca_key.get(), "DNS:elsewhere.invalid", 3);
    untrusted = issue("untrusted", nullptr, nullptr, loopback, 4);
    expired =
        issue("expired", ca_cert.get(), ca_key.get(), loopback, 5, {-30L * 24 * 3600, -24 * 3600});
  }

  ~TestPki() {
    std::error_code ignored;
    // The error_code overload ignores a failed removal at process exit instead of throwing from a
    // destructor.
    std::filesystem::remove_all(root, ignored);
  }

  CertAndKey issue(const std::string& name, X509* issuer, EVP_PKEY* issuer_key,
                   const char* alt_names, long serial, Validity validity = {}) {
    Key key = new_key();
    // Every leaf has the common name 127.0.0.1. The cases differ only through issuer, alternative
    // names and validity.
    Cert cert =
        new_cert("127.0.0.1", key.get(), issuer, issuer_key, false, alt_names, serial, validity);
    // The files are name.pem and name.key under the PKI root. The returned paths are what
    // SSLServer is constructed from.
    CertAndKey paths{(root / (name + ".pem")).string(), (root / (name + ".key")).string()};
    write_cert(paths.cert, cert.get());
    write_key(paths.key, key.get());
    return paths;
  }
};

const TestPki& pki() {
  // Function-local static: built on the first call, only once even with concurrent callers, and
  // destroyed at process exit, which removes the directory.
  static const TestPki instance;
  return instance;
}

void prepare_process() {
  static std::once_flag once;
  // Environment and signal settings are process-wide, so they run once however many servers are
  // created.
  std::call_once(once, [] {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // A client that hangs up mid-body must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

const TestCaPaths& test_ca() {
  return pki().ca;
}

struct FakeServer::Impl {
  bool https = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  // mutex guards only requests. hold_mutex separately guards released, stopping and held, so
  // recording a request never waits on a holder.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;

  mutable std::mutex hold_mutex;
  mutable std::condition_variable hold_changed;
  // released is never reset, so after release() every later hold() returns at once. When stopping
  // is also set, hold() reports false.
  bool released = false;
  bool stopping = false;
  std::size_t held = 0;

  bool hold() {
    std::unique_lock lock(hold_mutex);
    // held is raised before the wait and lowered after waking, both under hold_mutex, so held()
    // counts only current waiters.
    ++held;
    hold_changed.wait(lock, [this] { return released || stopping; });
    --held;
    return !stopping;
  }
};

FakeServer::FakeServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  prepare_process();
  if (scheme == Scheme::kHttp) {
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    const TestPki& certs = pki();
    // Any other scheme, which leaves only kHttpsWrongName, falls through to the wrong_name pair.
    const CertAndKey& pair = scheme == Scheme::kHttps            ? certs.trusted
                             : scheme == Scheme::kHttpsUntrusted ? certs.untrusted
                             : scheme == Scheme::kHttpsExpired   ? certs.expired
                                                                 : certs.wrong_name;
    impl_->https = true;
    impl_->server = std::make_unique<httplib::SSLServer>(pair.cert.c_str(), pair.key.c_str());
    // is_valid is false when the TLS context could not be set up from these files.
    require(impl_->server->is_valid(), "TLS server set-up");
    ::setenv("SSL_CERT_FILE", certs.ca.file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  // The handler captures the Impl pointer rather than this. impl_ owns Impl on the heap, so its
  // address stays fixed while the server inside it runs.
  Impl* impl = impl_.get();
  impl_->server->set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(impl->mutex);
    impl->requests.push_back({req.method, req.target, req.headers});
    // Unhandled lets routing continue, so routes added through routes() still answer after the
    // request is recorded.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->hold_mutex);
    impl_->stopping = true;
  }
  impl_->hold_changed.notify_all();
  // Only a started and not yet stopped server has a joinable thread; otherwise there is no loop to
  // stop.
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

httplib::Server& FakeServer::routes() {
  return *impl_->server;
}

void FakeServer::set_handler_threads(std::size_t count) {
  // The library calls this factory when listening starts, which is why it must be set before
  // start().
  impl_->server->new_task_queue = [count] { return new httplib::ThreadPool(count); };
}

void FakeServer::hold_handshakes() {
  // The static_cast below is valid only for an SSLServer, which the https flag marks.
  require(impl_->https, "holding the handshakes of a plain server");
  SSL_CTX* context = static_cast<httplib::SSLServer&>(*impl_->server).ssl_context();
  // The callback runs inside each handshake on that connection's handler thread, and the Impl
  // pointer comes back as its last argument. When hold() returns false because the server is being
  // destroyed, the handshake aborts with an internal-error alert.
  SSL_CTX_set_client_hello_cb(
      context,
      [](SSL*, int* alert, void* impl) {
        if (static_cast<Impl*>(impl)->hold()) {
          return SSL_CLIENT_HELLO_SUCCESS;
        }
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      },
      impl_.get());
}

bool FakeServer::hold() {
  return impl_->hold();
}

void FakeServer::release() {
  {
    std::lock_guard lock(impl_->hold_mutex);
    impl_->released = true;
  }
  impl_->hold_changed.notify_all();
}

std::size_t FakeServer::held() const {
  std::lock_guard lock(impl_->hold_mutex);
  return impl_->held;
}

bool FakeServer::stopping_within(std::chrono::milliseconds pause) const {
  std::unique_lock lock(impl_->hold_mutex);
  // wait_for with a predicate returns the predicate's final value. It is true at once if the
  // server is already stopping, otherwise true only if the destructor sets stopping within pause.
  // release() also wakes this waiter, but the predicate sends it back to waiting.
  return impl_->hold_changed.wait_for(lock, pause, [this] { return impl_->stopping; });
}

void FakeServer::start() {
  // The library listens with a backlog of 5: connections beyond it are
  // dropped and their clients wait a second to try again. Listening again on
  // the same socket raises it.
  int listening = -1;
  // The library calls this on the socket it creates while binding, which is how the listening
  // descriptor is captured for the listen() call below.
  impl_->server->set_socket_options([&listening](int socket) {
    // SO_REUSEADDR lets a restart bind the same port again while connections from the previous run
    // still linger.
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listening = socket;
  });
  // A port left from an earlier start() means a restart, so the same port is bound again and
  // origin() stays valid.
  if (impl_->port > 0) {
    require(impl_->server->bind_to_port("127.0.0.1", impl_->port), "binding the port again");
  } else {
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  }
  // bind_to_any_port returns a non-positive value on failure, so one check covers both paths.
  require(impl_->port > 0, "binding a port");
  require(::listen(listening, SOMAXCONN) == 0, "widening the backlog");
  // The thread captures the server pointer owned by Impl, not the FakeServer.
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // stop() does nothing until the loop runs, so wait for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server->is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fputs("fake server: the listening loop did not start\n", stderr);
      std::abort();  // its thread could never be joined
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeServer::stop() {
  // Same shutdown as the destructor, but stopping is not set, so holders keep waiting. The port is
  // kept for a later start(). A second stop() finds no joinable thread and does nothing.
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

std::string FakeServer::origin() const {
  // Before the first start() the port is 0.
  return (impl_->https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int FakeServer::port() const {
  return impl_->port;
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so callers can read it while handlers keep recording.
  return impl_->requests;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

}  // namespace testing_support
