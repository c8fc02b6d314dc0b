/*
 * Keeps one non-blocking conversation with a UPS server going on an sd-event loop. A poll either
 * asks for the status on a ready session or starts a new attempt: a thread resolves the host, an
 * eventfd hands the addresses back to the loop, and they are tried in turn until one connects.
 * From then on bytes pass through pump and flush, each whole line goes to the codec, and act
 * carries out the action the codec returns, which may start TLS, send, or answer the poll.
 * Failures after the resolver thread has started meet in failed, which closes everything and sets
 * the earliest time of the next attempt.
 */
#include "guard/network_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "guard/ups_client.h"
#include "log/log.h"

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The pause before the first new attempt after a failure, and the longest: a server that is
// back is found within the longest pause, and one that is down is not hammered.
constexpr milliseconds firstPause{1000};
constexpr milliseconds longestPause{30000};

// A reply line longer than this is no reply: the connection is closed rather than grow.
constexpr std::size_t longestLine = std::size_t{64} * 1024;

// Takes the errors off OpenSSL's queue for this thread, oldest first, joined with ", ". The queue
// is empty afterwards, so a second call in a row gives an empty string.
std::string sslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        text.append(text.empty() ? "" : ", ").append(reason != nullptr ? reason : "unknown error");
    }
    return text;
}

}  // namespace

void ClientTlsFree::operator()(ssl_ctx_st* context) const {
    SSL_CTX_free(context);
}

Result<ClientTls> makeClientTls(const GuardConfig& config) {
    Result<ClientTls> result;
    // Errors left over from earlier OpenSSL calls on this thread would otherwise turn up in the
    // text sslErrors builds below.
    ERR_clear_error();
    ClientTls context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        result.err = Error{"cannot make a TLS context: " + sslErrors()};
        return result;
    }
    // A server that speaks nothing newer than TLS 1.1 fails the handshake.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    const bool verify = config.tls == TlsMode::required || !config.tlsCa.empty();
    if (verify) {
        const int loaded = config.tlsCa.empty()
                               ? SSL_CTX_set_default_verify_paths(context.get())
                               : SSL_CTX_load_verify_locations(context.get(), config.tlsCa.c_str(), nullptr);
        if (loaded != 1) {
            result.err = Error{(config.tlsCa.empty() ? std::string("the system's CA certificates")
                                                     : config.tlsCa) +
                               ": cannot be loaded (" + sslErrors() + ")"};
            return result;
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        // With this setting the handshake goes on whatever certificate the server shows.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    result.value = std::move(context);
    return result;
}

// Event sources and the resolver thread hold a plain pointer to this object, so it must not move
// while they exist: it cannot be copied and lives behind NetworkClient's unique_ptr. The loop, the
// config and the TLS context are borrowed and must outlive it; the UPS entry is its own.
struct NetworkClientState {
    sd_event* loop;
    NetworkUps ups;
    const GuardConfig& config;
    ssl_ctx_st* tlsContext;
    std::function<void()> onAnswered;
    ClientNote note;

    // Runs idle, resolving, connecting, open, and back to idle on failure. Open only means that
    // TCP is connected: TLS and login happen inside it, and session.step tells how far they are.
    enum class Phase { idle, resolving, connecting, open } phase = Phase::idle;
    ClientSession session;
    int fd = -1;
    SSL* ssl = nullptr;
    sd_event_source* io = nullptr;
    // Received bytes that do not yet make a whole line; `out` holds bytes the socket has not yet
    // taken.
    std::string in;
    std::string out;
    // Keeps the "logged in" or "reading" notice from being repeated at each reconnection. It is
    // reset only when an attached session is lost, so that the warning about the loss is followed
    // by a notice of the return.
    bool attachedTold = false;

    // Name resolution runs on a thread: getaddrinfo may wait on DNS.
    std::thread resolver;
    int resolved = -1;  // eventfd
    sd_event_source* resolvedSource = nullptr;
    addrinfo* addresses = nullptr;
    // The thread writes this and `addresses`; the loop reads them only after joining the thread,
    // which is why they need no lock.
    int resolveStatus = 0;
    // Points into the `addresses` list, so the two are reset together.
    addrinfo* tryNext = nullptr;

    // The clock's epoch, so the first poll connects without a pause.
    Clock::time_point nextAttempt{};
    milliseconds pause = firstPause;
    std::string lastFailure = "not connected yet";

    bool waiting = false;  // a poll asked, and its answer is not in
    // Empty from the start of a poll until its answer is in.
    std::optional<Observation> result;

    NetworkClientState(sd_event* l, NetworkUps u, const GuardConfig& c, ssl_ctx_st* t,
                       std::function<void()> a, ClientNote n)
        : loop(l), ups(std::move(u)), config(c), tlsContext(t), onAnswered(std::move(a)), note(std::move(n)) {}

    ~NetworkClientState() {
        close();
        // The thread uses ups, addresses and the eventfd, so it must end before any of them goes.
        // This waits for a getaddrinfo still under way.
        if (resolver.joinable()) {
            resolver.join();
        }
        freeAddresses();
        if (resolvedSource != nullptr) {
            sd_event_source_unref(resolvedSource);
        }
        if (resolved >= 0) {
            ::close(resolved);
        }
    }
    NetworkClientState(const NetworkClientState&) = delete;
    NetworkClientState& operator=(const NetworkClientState&) = delete;

    std::string where() const { return ups.host + " port " + std::to_string(ups.port); }

    void freeAddresses() {
        if (addresses != nullptr) {
            freeaddrinfo(addresses);
            addresses = nullptr;
        }
        tryNext = nullptr;
    }

    // Drops the connection and its session and may be called when nothing is open. The event
    // source goes before the descriptor it watches, and the SSL object before the socket it uses;
    // SSL_free leaves a socket given by SSL_set_fd open, so it is closed here.
    void close() {
        if (io != nullptr) {
            sd_event_source_unref(io);
            io = nullptr;
        }
        if (ssl != nullptr) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        in.clear();
        out.clear();
        session = ClientSession{};
        // While the thread runs the phase must stay resolving: were it idle, the next poll would
        // assign a new thread over a joinable one, which ends the program.
        if (phase != Phase::resolving) {
            phase = Phase::idle;
        }
    }

    // Gives this poll its answer.
    void answer(Observation o) {
        // The result is stored and `waiting` cleared before the callback, so that the callback
        // finds answered() true and one poll is not reported twice.
        result = std::move(o);
        if (waiting) {
            waiting = false;
            onAnswered();
        }
    }

    Observation noContact(const std::string& why) const {
        Observation o;
        o.port = ups.label;
        o.problem = why;
        return o;
    }

    // The connection failed or ended: closed, tried again after a pause that grows.
    void failed(const std::string& why, bool refused = false) {
        // Read first, because close() resets the session.
        const bool wasAttached = session.attached;
        close();
        freeAddresses();
        lastFailure = why;
        // A refusal is noted each time; any other failure only if it ended an attached session, so
        // a server that stays down does not write to the journal at every attempt.
        if (refused) {
            note(Priority::err, "UPS " + ups.label + ": " + why + "; no contact, trying again in " +
                                    formatDuration(pause) + ".", ups.label);
        } else if (wasAttached) {
            note(Priority::warning, "UPS " + ups.label + ": the connection to its server is lost: " +
                                        why + ".", ups.label);
        }
        attachedTold = attachedTold && !wasAttached;
        // The current pause is used before it is doubled, which also keeps it equal to the one
        // named in the note above: 1 s, 2, 4, 8, 16, then 30 instead of 32, and 30 from there on.
        nextAttempt = Clock::now() + pause;
        pause = std::min(pause * 2, longestPause);
        if (waiting) {
            answer(noContact(why));
        }
    }

    // Starts a poll in one of three ways: a ready session is asked at once, an idle client
    // connects if its pause is over, and a connection still being made is left to go on, with act
    // asking as soon as it is ready. Within the pause the answer is immediate: after a first
    // failure, a poll 0.5 s later gets lastFailure again, and one 1 s later tries anew.
    void poll() {
        result.reset();
        waiting = true;
        if (phase == Phase::open && session.step == ClientStep::ready) {
            act(askStatus(session, ups));
            return;
        }
        if (phase == Phase::idle) {
            if (Clock::now() >= nextAttempt) {
                startResolving();
            }
            // Still idle when the pause is not over, or when startResolving could not set up its
            // eventfd; no later event would answer this poll.
            if (phase == Phase::idle) {
                answer(noContact(lastFailure));
            }
        }
        // Resolving or connecting: the answer comes when the session is ready, or not in time.
    }

    void startResolving() {
        // The eventfd and its event source are made once and serve all later attempts.
        if (resolved < 0) {
            resolved = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (resolved < 0 ||
                sd_event_add_io(loop, &resolvedSource, resolved, EPOLLIN, onResolved, this) < 0) {
                lastFailure = "cannot wait for name resolution: " + errorText(errno);
                return;
            }
        }
        phase = Phase::resolving;
        // The assignment needs a `resolver` that is not joinable; onResolved joins the old thread
        // before the phase leaves resolving.
        resolver = std::thread([this] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_ADDRCONFIG;
            const std::string port = std::to_string(ups.port);
            resolveStatus = getaddrinfo(ups.host.c_str(), port.c_str(), &hints, &addresses);
            const std::uint64_t one = 1;
            // Comes last, since it wakes the loop, which then reads the status and the addresses.
            // An eventfd takes exactly eight bytes.
            [[maybe_unused]] const ssize_t n = write(resolved, &one, sizeof one);
        });
    }

    // Runs on the loop once the thread has written its result. The read sets the eventfd's counter
    // back to zero; otherwise the loop would be woken again and again.
    static int onResolved(sd_event_source*, int fd, std::uint32_t, void* self) {
        auto& s = *static_cast<NetworkClientState*>(self);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
        if (s.resolver.joinable()) {
            s.resolver.join();
        }
        s.phase = Phase::idle;
        if (s.resolveStatus != 0) {
            // After a failed getaddrinfo the pointer has no defined value, and failed() would pass
            // it to freeaddrinfo.
            s.addresses = nullptr;
            s.failed("cannot resolve " + s.ups.host + ": " + gai_strerror(s.resolveStatus));
            return 0;
        }
        s.tryNext = s.addresses;
        s.connectNext("");
        return 0;
    }

    // Connects to the next address found, without blocking; `why` is why the one before failed.
    void connectNext(const std::string& why) {
        // Clears away the previous address's socket and session, but not the address list, which
        // is still being walked. With two addresses, a refusal of the first reaches onIo, which
        // calls here again for the second; if that is refused too, the loop below finds nothing
        // left and `why` becomes the failure.
        close();
        while (tryNext != nullptr) {
            const addrinfo* at = tryNext;
            tryNext = tryNext->ai_next;
            fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
            if (fd < 0) {
                continue;
            }
            const int one = 1;
            // Requests are short lines; without this the kernel could hold one back until earlier
            // data is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(fd, at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
                const std::string failure = errorText(errno);
                ::close(fd);
                fd = -1;
                if (tryNext == nullptr) {
                    failed("cannot connect to " + where() + ": " + failure);
                    return;
                }
                continue;
            }
            phase = Phase::connecting;
            // A non-blocking connect reports its end, good or bad, by making the socket writable.
            if (sd_event_add_io(loop, &io, fd, EPOLLOUT, onIo, this) < 0) {
                failed("cannot watch the connection to " + where());
            }
            return;
        }
        failed(why.empty() ? "no address found for " + ups.host : why);
    }

    static int onIo(sd_event_source*, int, std::uint32_t events, void* self) {
        auto& s = *static_cast<NetworkClientState*>(self);
        if (s.phase == Phase::connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            // Tells how the connect ended: 0 for connected, otherwise the errno value that a
            // blocking connect would have given.
            getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                s.connectNext("cannot connect to " + s.where() + ": " + errorText(error));
                return 0;
            }
            s.phase = Phase::open;
            s.act(beginSession(s.session, s.config, s.ups));
            return 0;
        }
        (void)events;
        // Which event came does not matter: pump tries both directions, and a socket that is not
        // ready just says so.
        s.pump();
        return 0;
    }

    // Moves bytes both ways as far as the socket allows, then takes in every whole line.
    void pump() {
        if (session.step == ClientStep::handshake) {
            handshake();
            return;
        }
        if (!flush()) {
            return;
        }
        std::array<char, 4096> buffer{};
        // Reads until nothing is left. OpenSSL may hold decrypted bytes that epoll cannot see, so
        // stopping after one SSL_read could leave a reply lying there until the server sends
        // again.
        for (;;) {
            ssize_t n = 0;
            if (ssl != nullptr) {
                const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (got <= 0) {
                    const int e = SSL_get_error(ssl, got);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                        break;
                    }
                    failed(e == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
                                                      : "TLS failed: " + sslErrors());
                    return;
                }
                n = got;
            } else {
                n = recv(fd, buffer.data(), buffer.size(), 0);
                // Neither is a failure: epoll reports the socket again as long as it has data.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                if (n <= 0) {
                    failed(n == 0 ? "the server closed the connection" : errorText(errno));
                    return;
                }
            }
            in.append(buffer.data(), static_cast<std::size_t>(n));
            std::size_t end = 0;
            // One read may bring several lines or part of one: "a\nb\nc" gives two replies and
            // leaves "c" for the next read. act may close the connection on any line, hence the
            // test of fd.
            while (fd >= 0 && (end = in.find('\n')) != std::string::npos) {
                const std::string line = in.substr(0, end);
                in.erase(0, end + 1);
                act(takeReply(session, config, ups, line));
            }
            // After a failure there is nothing left to read, and during a handshake handshake()
            // has chosen its own events, which watchFor would overwrite.
            if (fd < 0 || session.step == ClientStep::handshake) {
                return;
            }
            // Whole lines are already taken out, so this measures one unfinished line: 65536 bytes
            // may still wait for their end, 65537 close the connection.
            if (in.size() > longestLine) {
                failed("the server sent a line longer than " + std::to_string(longestLine) + " bytes");
                return;
            }
        }
        watchFor();
    }

    // Writes what waits to be sent; false when the connection failed meanwhile.
    bool flush() {
        while (!out.empty()) {
            ssize_t n = 0;
            if (ssl != nullptr) {
                const int put = SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                if (put <= 0) {
                    const int e = SSL_get_error(ssl, put);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                        break;
                    }
                    failed("TLS failed: " + sslErrors());
                    return false;
                }
                n = put;
            } else {
                n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                if (n < 0) {
                    failed(errorText(errno));
                    return false;
                }
            }
            // A send may take only part: if 6 of 10 bytes go, the other 4 stay at the front for
            // the next round or the next writable event.
            out.erase(0, static_cast<std::size_t>(n));
        }
        watchFor();
        return true;
    }

    // Asks for EPOLLOUT only while output waits. An idle socket is nearly always writable, so
    // asking for it all the time would keep the loop spinning.
    void watchFor() {
        if (io != nullptr) {
            sd_event_source_set_io_events(io, EPOLLIN | (out.empty() ? 0U : static_cast<std::uint32_t>(EPOLLOUT)));
        }
    }

    // act, startTls and handshake call one another at most once each per step of a session: a
    // step's action starts TLS, whose end is the next step's action.
    void handshake() {  // NOLINT(misc-no-recursion)
        // SSL_get_error also looks at the thread's error queue, where an old entry could make a
        // mere wait look like a failure.
        ERR_clear_error();
        const int done = SSL_connect(ssl);
        if (done == 1) {
            act(handshakeEnded(session, config, ups, true, ""));
            return;
        }
        const int e = SSL_get_error(ssl, done);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Waits for just the direction OpenSSL needs; pump calls back here as long as the
            // session's step is handshake.
            sd_event_source_set_io_events(io, e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
            return;
        }
        std::string why = sslErrors();
        const long verified = SSL_get_verify_result(ssl);
        // A failed certificate check has a more exact reason than the queue's general handshake
        // error.
        if (verified != X509_V_OK) {
            why = "the server's certificate: " + std::string(X509_verify_cert_error_string(verified));
        }
        act(handshakeEnded(session, config, ups, false, why.empty() ? "the handshake failed" : why));
    }

    void startTls() {  // NOLINT(misc-no-recursion)
        ERR_clear_error();
        ssl = SSL_new(tlsContext);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            failed("cannot start TLS: " + sslErrors());
            return;
        }
        // The name the certificate must bear: the host as guard.conf names it, an address as one.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        in6_addr address6{};
        in_addr address4{};
        const bool isAddress = inet_pton(AF_INET, ups.host.c_str(), &address4) == 1 ||
                               inet_pton(AF_INET6, ups.host.c_str(), &address6) == 1;
        // An address is compared with the certificate's IP address entries, a name with its DNS
        // names.
        const int named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, ups.host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, ups.host.c_str(), 0);
        if (named != 1) {
            failed("cannot set the host name to verify: " + sslErrors());
            return;
        }
        if (!isAddress) {
            // The server name extension carries DNS names only, so an address is not sent.
            SSL_set_tlsext_host_name(ssl, ups.host.c_str());
        }
        handshake();
    }

    // Carries out one action, in a fixed order. A failure ends everything, since the session is
    // reset. A handshake takes over the socket. A status answers the poll. Something to send ends
    // the step, as the next one waits for the reply. Only an action that sends nothing can reach
    // the ready part.
    void act(const ClientAction& action) {  // NOLINT(misc-no-recursion)
        if (action.failure) {
            failed(*action.failure, action.refused);
            return;
        }
        if (action.startHandshake) {
            if (tlsContext == nullptr) {
                failed("no TLS context");
                return;
            }
            startTls();
            return;
        }
        if (action.statusAnswered) {
            answer(action.status);
        }
        if (!action.send.empty()) {
            out += action.send;
            flush();
            return;
        }
        if (session.step == ClientStep::ready) {
            if (!action.statusAnswered) {
                // Just logged in (or ready to read without a login).
                pause = firstPause;
                if (!attachedTold) {
                    note(Priority::notice,
                         "UPS " + ups.label + ": " +
                             (session.attached ? "logged in to its server as " + config.login.username +
                                                     " and attached as a secondary"
                                               : std::string("reading its server without a login")) +
                             (session.tls ? ", over TLS" : ", in plain text") + ".",
                         ups.label);
                    attachedTold = true;
                }
            }
            // The poll that caused this connection, or came while it was being made, still waits
            // for its status and is served now.
            if (waiting && !action.statusAnswered) {
                act(askStatus(session, ups));
            }
        }
    }
};

NetworkClient::NetworkClient(sd_event* loop, const NetworkUps& ups, const GuardConfig& config,
                             ssl_ctx_st* tls, std::function<void()> answered, ClientNote note)
    : state(std::make_unique<NetworkClientState>(loop, ups, config, tls, std::move(answered), std::move(note))) {}

// Defined here because unique_ptr can delete NetworkClientState only where the type is complete.
NetworkClient::~NetworkClient() = default;

void NetworkClient::poll() {
    state->poll();
}

bool NetworkClient::answered() const {
    return state->result.has_value();
}

Observation NetworkClient::answer() {
    if (state->result) {
        return *state->result;
    }
    // Cleared before failed(), which would otherwise answer the poll itself and call the callback
    // while the caller is already collecting the answer.
    state->waiting = false;
    const std::string why = state->phase == NetworkClientState::Phase::open
                                ? "no answer from its server at " + state->where() + " within " +
                                      formatDuration(state->config.timeout)
                                : "no connection to its server at " + state->where() + " within " +
                                      formatDuration(state->config.timeout);
    // A running getaddrinfo cannot be called off, so resolution goes on and its connection can
    // serve a later poll.
    if (state->phase != NetworkClientState::Phase::resolving) {
        state->failed(why);
    }
    return state->noContact(why);
}

const std::string& NetworkClient::label() const {
    return state->ups.label;
}
