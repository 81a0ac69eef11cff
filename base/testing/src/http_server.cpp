/*
 * Runs a cpp-httplib server on a thread of its own for the life of one object, and makes a
 * throwaway certificate, gzip data and a refusing port for tests. The constructor returns only
 * once the accept loop runs, so a test may connect at once; the destructor stops the loop and
 * joins the thread. The HTTPS variant first writes its key and certificate to a temporary folder,
 * from which the server loads them when it is built.
 */
#include "quillora/base/testing/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quillora::base::testing {

HttpServer::HttpServer(const Routes& routes)
    : HttpServer(std::make_unique<httplib::Server>(), "http", routes) {}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme,
                       const Routes& routes)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
    start(routes);
}

void HttpServer::start(const Routes& routes) {
    // An HTTPS server is invalid when its certificate or key did not load.
    if (!server_->is_valid()) throw std::runtime_error("test server: invalid configuration");
    routes(*server_);
    // Bound here rather than on the thread, so that `port_` is known before the constructor
    // returns and a failure reaches the caller as an exception.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Tells the waiting loop below that listening has returned, which would otherwise look
        // like a slow start until the deadline.
        loop_ended_ = true;
    });
    // Stopping works only once the accept loop runs, so wait for it, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && !loop_ended_) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Nothing can stop a loop that has not started: end the test program, saying why.
            std::fprintf(
                stderr, "test server: the listener on 127.0.0.1:%d did not start in 10 s\n", port_);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (loop_ended_) {
        // Joined before the throw: the constructor has not finished, so the destructor will not
        // run, and destroying a joinable std::thread ends the process.
        thread_.join();
        throw std::runtime_error(
            fmt::format("test server: the listener on 127.0.0.1:{} stopped at once", port_));
    }
}

HttpServer::~HttpServer() {
    server_->stop();
    thread_.join();
}

std::string HttpServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path);
}

namespace {

// Writes a new key and a certificate for 127.0.0.1 signed by that key into a fresh directory.
std::filesystem::path make_self_signed_certificate() {
    char pattern[] = "/tmp/quillora-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("test server: no temporary directory");
    const std::filesystem::path directory = pattern;

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from one hour ago until a day from now, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients match an IP address against the alternative names; with this entry the address fits,
    // and the unknown issuer remains as the reason to refuse.
    if (X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(certificate, san, -1);
        X509_EXTENSION_free(san);
    }
    // Signed last, because the signature covers the fields and the extension set above.
    X509_sign(certificate, key, EVP_sha256());

    FILE* key_file = std::fopen((directory / "key.pem").c_str(), "w");
    FILE* cert_file = std::fopen((directory / "cert.pem").c_str(), "w");
    const bool written =
        key_file && cert_file &&
        PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr) &&
        PEM_write_X509(cert_file, certificate);
    if (key_file) std::fclose(key_file);
    if (cert_file) std::fclose(cert_file);
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!written) throw std::runtime_error("test server: cannot write a certificate");
    return directory;
}

}  // namespace

SelfSignedHttpsServer::SelfSignedHttpsServer(const Routes& routes)
    : SelfSignedHttpsServer(make_self_signed_certificate(), routes) {}

// The directory comes in as a parameter because the base is built before `directory_`: the base
// takes its paths from it first, and only then is it moved.
SelfSignedHttpsServer::SelfSignedHttpsServer(std::filesystem::path directory, const Routes& routes)
    : HttpServer(std::make_unique<httplib::SSLServer>((directory / "cert.pem").c_str(),
                                                      (directory / "key.pem").c_str()),
                 "https", routes),
      directory_(std::move(directory)) {}

SelfSignedHttpsServer::~SelfSignedHttpsServer() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string gzip(std::string_view data) {
    z_stream stream{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own
    // format.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 failed");
    }
    // deflateBound gives the worst case for this stream, so one deflate call with Z_FINISH has
    // room to complete; the text is then cut to the bytes written.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    return out;
}

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0, from the empty braces, has the kernel pick a free port, which getsockname then
    // writes back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace quillora::base::testing
