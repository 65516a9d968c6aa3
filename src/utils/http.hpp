#pragma once
// A blocking HTTPS client over libcurl: certificate verification on against
// the system's roots, the usual proxy variables honoured, redirects never
// followed (a redirect would carry our headers to another host), no content
// decoding, and every response body bounded. Plain http is accepted only for
// loopback addresses.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace kestrion::utils::http {

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    // Appended to the URL's query in order, each part percent-encoded.
    std::vector<std::pair<std::string, std::string>> query;
    // The only headers besides what HTTP itself needs (Host, Content-Length).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with Post
    // A body longer than this is not kept; see BodyState.
    uint64_t body_limit = 0;
};

enum class BodyState {
    Complete,
    DeclaredTooLarge,  // Content-Length above the limit: nothing was read
    TooLarge,          // more bytes arrived than the limit; reading stopped
    Failed,            // the connection failed or timed out while reading
};

struct Response {
    long status = 0;
    std::optional<uint64_t> content_length;  // as declared by the server
    std::string body;                        // only with BodyState::Complete
    BodyState body_state = BodyState::Complete;
    uint64_t received = 0;   // body bytes that arrived (also past the limit)
    std::string body_error;  // with BodyState::Failed
};

// Accepts https URLs, and http URLs whose host is a loopback address.
Result<void> check_url(std::string_view url);

// "503 Service Unavailable"; the bare number for codes without a standard phrase.
std::string status_text(long status);

class Client {
public:
    // None when libcurl can't give a handle. `timeout` bounds each blocking
    // step: connecting and receiving the response head, then reading the body.
    static std::optional<Client> create(std::chrono::milliseconds timeout);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Fails when the request can't be sent or no response head arrives in
    // time; once a head has arrived the response is returned whatever
    // happens to its body. Error texts never hold header values.
    Result<Response> send(const Request& request);

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrion::utils::http
