#include "serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "log/log.h"
#include "serve/bus_client.h"
#include "serve/journal.h"
#include "serve/neighbours.h"
#include "serve/protocol.h"
#include "serve/wake.h"
#include "settings/durations.h"

namespace {

// Replies waiting for a client beyond this stop its requests from being read: a client that
// never reads cannot make the server hold more.
constexpr std::size_t outputLimit = std::size_t{64} * 1024;
// One read at most; a TLS record is never longer.
constexpr std::size_t readChunk = std::size_t{16} * 1024;
// Reads per wake-up for one client, so that one busy client cannot starve the others.
constexpr int readsPerWake = 4;
// New connections taken per wake-up of a listening socket.
constexpr int acceptsPerWake = 64;
// The same limit tells of itself in the journal at most this often.
constexpr std::uint64_t limitNoteInterval = 60'000'000;  // µs
// Failed logins from one address within a minute before its logins are refused unchecked: each
// check costs a yescrypt hash on the loop that serves everybody.
constexpr unsigned failedLoginLimit = 5;
constexpr std::uint64_t failedLoginWindow = 60'000'000;  // µs

// The time at which the loop last woke up, not the time of the call, so whatever is done in one
// wake-up sees the same value. The time fields that use it take 0 for "not set".
std::uint64_t monotonicNow(sd_event* event) {
    std::uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    return now;
}

// Wall clock time for the view given to respond. It can jump when the clock is set, so the
// timeouts here use monotonicNow instead.
std::uint64_t realtimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// 1500 ms give 1500000. The duration must not be negative: the cast would turn it into a huge
// number and the timeout would not be reached.
std::uint64_t micro(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * 1000;
}

// A client's address as LIST CLIENT shows it; an IPv4 client of an IPv6 socket as IPv4.
std::string addressOf(const sockaddr_storage& peer) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // The last four of the sixteen bytes are the IPv4 address, already in network order.
            // Written as IPv4, a client has the same key in perAddress and failedLogins whichever
            // socket it came in by.
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text.data(), text.size());
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
        }
    } else {
        // Clients of a Unix socket, which systemd may hand over, all get this one name and so
        // share one connection limit and one count of failed logins.
        return "local";
    }
    return text.data();
}

// The steps of STARTTLS: afterReply while its reply still has to leave in clear, handshake while
// SSL_accept is not finished, on once the session is encrypted.
enum class TlsPhase { off, afterReply, handshake, on };

struct Server;

// One client. Server::connections owns it through a unique_ptr, so it stays at one place in memory
// and its event source can keep a plain pointer to it.
struct Connection {
    Server* server = nullptr;
    std::uint64_t id = 0;
    int fd = -1;
    sd_event_source* io = nullptr;
    std::string address;
    std::string in;
    std::string out;
    Session session;
    SSL* ssl = nullptr;
    TlsPhase tls = TlsPhase::off;
    // TLS waits for the socket to be writable though out may be empty, as in a handshake;
    // updateEvents then asks for EPOLLOUT all the same.
    bool sslWantsWrite = false;
    bool closing = false;              // close once the replies are out
    std::uint64_t partialSince = 0;    // a line (or the handshake) began then and is not complete
    std::uint64_t stalledSince = 0;    // replies have waited for the client since then
};

// The failed logins of one address in the current window.
struct FailedLogins {
    std::uint64_t since = 0;
    unsigned count = 0;
};

// One limit's journal lines: the first at once, then at most one a minute with a count.
struct LimitNote {
    // 0 until the first line has been written, which is why that one goes out at once.
    std::uint64_t last = 0;
    unsigned more = 0;
};

struct Server {
    sd_event* event = nullptr;
    ServeSetup* setup = nullptr;
    BusClientPtr bus;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::uint64_t nextId = 1;
    std::map<std::string, unsigned> perAddress;
    std::map<std::string, std::vector<std::string>> attached;  // canonical name: addresses
    std::set<std::string> fsd;
    std::vector<ServedUps> served;
    ProtocolSettings settings;
    sd_event_source* sweep = nullptr;
    sd_event_source* hostsyncTimer = nullptr;  // the wait for the secondaries, then final_delay
    bool stopping = false;
    bool finalWait = false;  // every secondary has gone: final_delay runs
    std::map<std::string, LimitNote> limitNotes;
    std::map<std::string, FailedLogins> failedLogins;
    std::string lastStatus;
    bool ready = false;
    bool wakeRecorded = false;             // this run wrote the hosts to wake
    std::vector<WakeHost> wakePending;     // found at start: to wake once the mains are back
    bool wakeFound = false;                // a wake-hosts file was there at start
    std::set<std::string> wakeSkipSaid;    // clients already said to be left out
};

void pump(Connection& c);

// Writes message, or only counts it if a line for the same limit went out less than a minute ago.
// With events at 100, 101, 102, 103 and 161 s, the first is written, the next three are counted,
// and the last is written with "(and 3 more times since the last such line)". Addresses are not
// told apart: the key is the limit alone.
void limitNote(Server& server, const std::string& limit, const std::string& message) {
    LimitNote& entry = server.limitNotes[limit];
    const std::uint64_t now = monotonicNow(server.event);
    if (entry.last != 0 && now - entry.last < limitNoteInterval) {
        ++entry.more;
        return;
    }
    std::string line = message;
    if (entry.more > 0) {
        line += " (and " + std::to_string(entry.more) + " more time" + (entry.more == 1 ? "" : "s") +
                " since the last such line)";
    }
    entry = LimitNote{now, 0};
    note(Level::warning, line);
}

std::string who(const Connection& c) {
    return (c.session.username ? *c.session.username + "@" : std::string()) + c.address;
}

// Goes through the connections and not through Server::attached, because the login names are kept
// only in the sessions.
std::vector<std::string> attachedClients(const Server& server) {
    std::vector<std::string> out;
    for (const auto& [id, c] : server.connections) {
        if (c->session.attached) {
            out.push_back(who(*c) + " (" + *c->session.attached + ")");
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out.append(out.empty() ? "" : ", ").append(item);
    }
    return out;
}

// Can be called after any change, however small: a status equal to the last one is not sent to
// systemd again.
void tellStatus(Server& server) {
    std::size_t clients = 0;
    for (const auto& [name, addresses] : server.attached) {
        clients += addresses.size();
    }
    std::string status = "STATUS=";
    const GuardSnapshot& guard = guardSnapshot(*server.bus);
    status += guard.running ? std::to_string(guard.upses.size()) + " UPS" +
                                  (guard.upses.size() == 1 ? "" : "es") + " served"
                            : "upsinfo-guard not running";
    status += ", " + std::to_string(server.connections.size()) + " connection" +
              (server.connections.size() == 1 ? "" : "s") + ", " + std::to_string(clients) +
              " attached";
    if (!server.fsd.empty()) {
        status += "; FSD set on " + joined(std::vector<std::string>(server.fsd.begin(), server.fsd.end()));
    }
    if (status != server.lastStatus) {
        server.lastStatus = status;
        sd_notify(0, status.c_str());
    }
}

void finishStop(Server& server) {
    sd_event_exit(server.event, 0);
}

int onFinalDelayOver(sd_event_source* /*source*/, std::uint64_t /*usec*/, void* userdata) {
    finishStop(*static_cast<Server*>(userdata));
    return 0;
}

// Tells systemd how much longer the stop may take from now, so that TimeoutStopSec= need not
// be raised with hostsync.
void extendStop(std::chrono::milliseconds wait) {
    const std::string line =
        "EXTEND_TIMEOUT_USEC=" + std::to_string(micro(wait + std::chrono::seconds(10)));
    sd_notify(0, line.c_str());
}

void checkHostsync(Server& server) {
    if (!server.stopping || server.finalWait || !attachedClients(server).empty()) {
        return;
    }
    const std::chrono::milliseconds delay = server.setup->config.finalDelay;
    if (delay.count() == 0) {
        note(Level::notice, "Every secondary has detached; stopping.");
        finishStop(server);
        return;
    }
    // A secondary detaches near the end of its own shutdown: the power stays on a little longer,
    // so that it is off before this machine is.
    note(Level::notice, "Every secondary has detached; stopping in " + formatDuration(delay) +
                            " (final_delay), while they power off.");
    server.finalWait = true;
    sd_event_source_disable_unref(server.hostsyncTimer);
    server.hostsyncTimer = nullptr;
    extendStop(delay);
    sd_event_add_time_relative(server.event, &server.hostsyncTimer, CLOCK_MONOTONIC, micro(delay), 0,
                               onFinalDelayOver, &server);
}

void detachOf(Connection& c) {
    Server& server = *c.server;
    if (!c.session.attached) {
        return;
    }
    // Makes an empty list if there is none; it is removed again below, as is a list whose last
    // address goes.
    auto& list = server.attached[*c.session.attached];
    const auto found = std::find(list.begin(), list.end(), c.address);
    // Takes out one entry only: another connection from the same address may still be attached to
    // this UPS.
    if (found != list.end()) {
        list.erase(found);
    }
    if (list.empty()) {
        server.attached.erase(*c.session.attached);
    }
    note(Level::info, who(c) + " detached from " + *c.session.attached + ".");
    // Comes last, because the lines above still need the name. After it a second call does
    // nothing.
    c.session.attached.reset();
}

// Destroys c, so a caller must return without touching it again. The order matters: detachOf needs
// the session and address, the event source has to leave epoll while its descriptor is still open,
// and checkHostsync must see the map without this connection. The server reference is taken first
// because it outlives c.
void closeConnection(Connection& c) {
    Server& server = *c.server;
    detachOf(c);
    if (c.ssl != nullptr) {
        SSL_free(c.ssl);
    }
    sd_event_source_disable_unref(c.io);
    close(c.fd);
    // Relies on onAccept having counted the connection; without that the unsigned count would wrap
    // around.
    if (--server.perAddress[c.address] == 0) {
        server.perAddress.erase(c.address);
    }
    server.connections.erase(c.id);  // c is gone from here on
    tellStatus(server);
    checkHostsync(server);
}

// Sets FSD on one UPS. insert tells whether the name is new, so a UPS already set is neither
// logged nor reported again, and the first reason is the one in the journal.
void latch(Server& server, const std::string& canonical, const std::string& why) {
    if (server.fsd.insert(canonical).second) {
        note(Level::warning, "FSD set on " + canonical + ": " + why + ".");
        tellStatus(server);
    }
}

// The guard shuts this machine down: the attached secondaries go down too, and are woken when
// the mains are back. The file is written once per shutdown; hosts still waiting from the last
// one are kept in it, since they are off and cannot attach now.
void keepWakeHosts(Server& server) {
    const ServeSetup& setup = *server.setup;
    if (server.wakeRecorded || !setup.config.wakeOnLan || setup.wakeHostsPath.empty()) {
        return;
    }
    server.wakeRecorded = true;
    std::vector<std::string> addresses;
    for (const auto& [id, c] : server.connections) {
        if (c->session.attached) {
            addresses.push_back(c->address);
        }
    }
    std::vector<NeighbourEntry> table;
    if (!addresses.empty()) {
        auto [entries, err] = readNeighbourTable();
        if (err) {
            note(Level::warning, "Cannot find the secondaries' hardware addresses: " + err->text);
        }
        table = std::move(entries);
    }
    WakeRecord record = recordWakeHosts(
        addresses, [&table](const std::string& address) { return findNeighbour(table, address); });
    for (const std::string& line : record.skipped) {
        if (server.wakeSkipSaid.insert(line).second) {
            note(Level::notice, line);
        }
    }
    std::vector<WakeHost> hosts = server.wakePending;
    for (WakeHost& host : record.hosts) {
        if (std::none_of(hosts.begin(), hosts.end(), [&](const WakeHost& h) { return h.mac == host.mac; })) {
            hosts.push_back(std::move(host));
        }
    }
    if (auto err = writeWakeHosts(setup.wakeHostsPath, hosts)) {
        note(Level::err, "Cannot keep the hosts to wake when the mains are back: " + err->text);
        return;
    }
    std::string names;
    for (const WakeHost& host : hosts) {
        names += (names.empty() ? "" : ", ") + formatMac(host.mac) + " (" + host.address + ")";
    }
    note(Level::info, "Kept " + std::to_string(hosts.size()) + " host" + (hosts.size() == 1 ? "" : "s") +
                          " to wake when the mains are back" + (names.empty() ? "" : ": " + names) + ".");
}

// The guard no longer means to shut down (the mains came back in time): nobody is to be woken.
void checkCalledOff(Server& server, const GuardSnapshot& guard) {
    if (!server.wakeRecorded || !guard.running || guard.shutdownDecided) {
        return;
    }
    server.wakeRecorded = false;
    if (auto err = removeWakeHosts(server.setup->wakeHostsPath)) {
        note(Level::err, "The shutdown was called off, but " + err->text);
        return;
    }
    note(Level::notice, "The shutdown was called off: the hosts kept to wake are forgotten.");
}

// Back on mains after a shutdown of the guard's: every host kept, and every extra one, gets a
// magic packet, once.
void wakeIfBack(Server& server, const GuardSnapshot& guard) {
    if (!server.wakeFound || !backOnMains(guard)) {
        return;
    }
    server.wakeFound = false;
    const ServeSetup& setup = *server.setup;
    const auto send = [](const Mac& mac, const std::string& to, const std::string& shown) {
        if (auto err = sendMagicPacket(mac, to)) {
            note(Level::warning, "Cannot send a Wake-on-LAN packet to " + formatMac(mac) + " (" + shown +
                                     "): " + err->text);
        } else {
            note(Level::info, "Sent a Wake-on-LAN packet to " + formatMac(mac) + " (" + shown + ")");
        }
    };
    for (const WakeHost& host : server.wakePending) {
        const std::optional<std::string> broadcast = broadcastOf(host.interface);
        send(host.mac, broadcast.value_or("255.255.255.255"), host.address);
    }
    for (const Mac& mac : setup.config.wakeExtra) {
        send(mac, "255.255.255.255", "255.255.255.255");
    }
    server.wakePending.clear();
    if (auto err = removeWakeHosts(setup.wakeHostsPath)) {
        note(Level::err, "Cannot remove the hosts woken: " + err->text);
    }
}

// The hosts kept by the last run, if it went down for the guard.
void loadWakeHosts(Server& server) {
    const ServeSetup& setup = *server.setup;
    if (setup.wakeHostsPath.empty()) {
        return;
    }
    auto [read, err] = readWakeHosts(setup.wakeHostsPath);
    if (err) {
        note(Level::err, "Cannot read the hosts to wake: " + err->text);
        return;
    }
    if (!read) {
        return;
    }
    for (const std::string& problem : read->problems) {
        note(Level::warning, problem);
    }
    if (!setup.config.wakeOnLan) {
        note(Level::notice, "wake_on_lan = no: the hosts kept in " + setup.wakeHostsPath +
                                " are not woken.");
        if (auto removeErr = removeWakeHosts(setup.wakeHostsPath)) {
            note(Level::err, removeErr->text);
        }
        return;
    }
    server.wakeFound = true;
    server.wakePending = std::move(read->hosts);
    note(Level::info, "This machine went down for its UPS: " + std::to_string(server.wakePending.size()) +
                          " host" + (server.wakePending.size() == 1 ? "" : "s") +
                          " and wake_extra are woken once the UPS is on line.");
}

// The guard has decided to shut this machine down (not in a dry run): the UPSes it found
// critical get FSD, so that the machines they feed go down too.
void latchForGuard(Server& server) {
    const GuardSnapshot& guard = guardSnapshot(*server.bus);
    if (!guard.running || !guard.shutdownDecided || guard.dryRun) {
        return;
    }
    std::set<std::string> critical;
    for (const auto& [name, rules] : guard.criticalUpses) {
        critical.insert(name);
    }
    for (const UpsSnapshot& ups : guard.upses) {
        if (ups.critical) {
            critical.insert(ups.name);
        }
    }
    bool latched = false;
    for (const ServedUps& ups : server.served) {
        // Without a UPS named as critical, every UPS this machine depends on goes down with it.
        if (ups.listed && !ups.port.empty() && (critical.empty() || critical.count(ups.port) != 0)) {
            latch(server, ups.canonical,
                  "upsinfo-guard is shutting this machine down (" + guard.shutdownReason + ")");
            latched = true;
        }
    }
    if (latched) {
        keepWakeHosts(server);
    }
}

void onGuardChanged(Server& server) {
    const GuardSnapshot& guard = guardSnapshot(*server.bus);
    server.served = servedUpses(server.setup->config.names, guard);
    latchForGuard(server);
    checkCalledOff(server, guard);
    wakeIfBack(server, guard);
    tellStatus(server);
}

// --- per connection ---

void updateEvents(Connection& c) {
    // The same three states in which pump does not read. epoll reports unread input again and
    // again, so leaving EPOLLIN on here would wake the loop without end. With 70000 bytes waiting,
    // above the limit of 65536, only EPOLLOUT is asked for, until the client has taken enough.
    const bool paused = c.closing || c.tls == TlsPhase::afterReply || c.out.size() >= outputLimit;
    std::uint32_t events = paused ? 0U : static_cast<std::uint32_t>(EPOLLIN);
    if (!c.out.empty() || c.sslWantsWrite) {
        events |= EPOLLOUT;
    }
    sd_event_source_set_io_events(c.io, events);
}

bool needsSweep(const Connection& c) {
    return c.partialSince != 0 || c.stalledSince != 0;
}

// Turns the sweep timer on; doing so twice does no harm. Its due time is the one left by the last
// sweep, so it goes off at once or within about a second, and onSweep turns it off when no
// connection needs it.
void armSweep(Server& server) {
    sd_event_source_set_enabled(server.sweep, SD_EVENT_ON);
}

// Writes what it can of the replies. Returns false when the connection broke.
bool flush(Connection& c) {
    std::size_t written = 0;
    while (written < c.out.size()) {
        ssize_t n = 0;
        if (c.ssl != nullptr) {
            // SSL_get_error also looks at the error queue of the thread, which all connections
            // share: an error left by another client would make this one look broken.
            ERR_clear_error();
            const int r = SSL_write(c.ssl, c.out.data() + written,
                                    static_cast<int>(std::min<std::size_t>(c.out.size() - written, 1 << 30)));
            if (r <= 0) {
                const int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                    c.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
                    break;
                }
                return false;
            }
            n = r;
        } else {
            n = send(c.fd, c.out.data() + written, c.out.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                // Not a failure: the rest stays in out, and updateEvents asks for EPOLLOUT to go
                // on later.
                if (errno == EAGAIN || errno == EINTR) {
                    break;
                }
                return false;
            }
        }
        written += static_cast<std::size_t>(n);
    }
    // What was sent leaves the front, so the size of out is what the client still has to take;
    // outputLimit is compared with that.
    c.out.erase(0, written);
    if (c.out.empty()) {
        c.stalledSince = 0;
        c.sslWantsWrite = false;
    } else if (written > 0 || c.stalledSince == 0) {
        // Progress restarts the clock: only a client that takes nothing at all is cut off.
        c.stalledSince = monotonicNow(c.server->event);
        armSweep(*c.server);
    }
    return true;
}

// Reads one chunk. Returns >0 for data, 0 when nothing more is there now, <0 when the
// connection ended or broke.
ssize_t readSome(Connection& c) {
    // Large enough for the biggest TLS record, so one SSL_read leaves no rest of a record inside
    // OpenSSL, where epoll could not see it and would not wake the loop for it.
    std::array<char, readChunk> buffer{};
    if (c.ssl != nullptr) {
        ERR_clear_error();
        const int r = SSL_read(c.ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (r <= 0) {
            const int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ) {
                return 0;
            }
            // TLS may have to write before it can read on. This is no end of the connection: the
            // flag makes updateEvents wait for EPOLLOUT.
            if (e == SSL_ERROR_WANT_WRITE) {
                c.sslWantsWrite = true;
                return 0;
            }
            return -1;
        }
        c.in.append(buffer.data(), static_cast<std::size_t>(r));
        return r;
    }
    const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    // recv gives 0 when the client has closed its side. It becomes -1 here, because 0 tells pump
    // that there is nothing to read for now.
    if (n == 0) {
        return -1;
    }
    c.in.append(buffer.data(), static_cast<std::size_t>(n));
    return n;
}

// Checks a login from `address`, unless that address failed too often lately.
std::optional<Account> tryLogin(Server& server, const std::string& address, const std::string& user,
                             const std::string& password) {
    const std::uint64_t now = monotonicNow(server.event);
    FailedLogins& failed = server.failedLogins[address];
    // The window starts with the first failure and is not moved by later ones. After failures at
    // 0, 10, 20, 30 and 40 s a login at 50 s is refused without a hash being computed; one at 61 s
    // opens a new window and is checked. A login that succeeds in between does not reset the
    // count.
    if (now - failed.since > failedLoginWindow) {
        failed = FailedLogins{now, 0};
    }
    if (failed.count >= failedLoginLimit) {
        limitNote(server, "logins",
                  "Logins from " + address + " are refused unchecked for a minute: " +
                      std::to_string(failedLoginLimit) + " failed in the last one.");
        return std::nullopt;
    }
    std::optional<Account> account = checkLogin(server.setup->users, user, password);
    if (!account) {
        ++failed.count;
        note(Level::notice, "A login as " + user + " from " + address +
                                " was refused: no such user, or not the password.");
    }
    // The look-up above made an entry even for an address without failures; dropping it leaves the
    // map with those that failed. The reference failed is dead after this.
    if (failed.count == 0) {
        server.failedLogins.erase(address);
    }
    return account;
}

// The view of the server the codec answers from, as it is now, for a request of `c`.
ServerView viewOf(Server& server, const Connection& c) {
    // Made anew for each line, so FSD set by one line already shows in the answer to the next.
    // Logins go through tryLogin, which keeps the limit on failures; the address is copied into
    // the function, so that it does not depend on c.
    return ServerView{guardSnapshot(*server.bus), server.served, server.fsd, server.attached,
                      server.settings, realtimeNow(),
                      [&server, address = c.address](const std::string& user, const std::string& password) {
                          return tryLogin(server, address, user, password);
                      }};
}

void tooLong(Connection& c) {
    limitNote(*c.server, "line",
              "A request line from " + c.address + " is longer than max_line_length (" +
                  std::to_string(c.server->setup->config.maxLineLength) +
                  " bytes); the connection is closed.");
    // The rest of the input goes too, as the start of the next line cannot be told. The connection
    // stays until pump has sent the reply.
    c.in.clear();
    c.out += "ERR TOO-LONG\n";
    c.closing = true;
}

// Answers the complete lines received, as long as the replies may grow.
void answerLines(Connection& c) {
    Server& server = *c.server;
    const std::size_t longest = server.setup->config.maxLineLength;
    // Stops at outputLimit even if complete lines are left: they wait in c.in until replies have
    // gone out. The limit is looked at between lines, so the last reply may go beyond it.
    while (!c.closing && c.tls != TlsPhase::afterReply && c.out.size() < outputLimit) {
        const std::size_t feed = c.in.find('\n');
        if (feed == std::string::npos) {
            // Without a line feed yet, exactly longest bytes are still fine, since the line feed
            // may come next. It does not count towards the length, but a carriage return does.
            if (c.in.size() > longest) {
                tooLong(c);
            } else if (!c.in.empty() && c.partialSince == 0) {
                // Set only for the first piece of a line. Bytes that come later do not restart the
                // clock, so a client that sends one byte at a time has to finish within the same
                // timeout.
                c.partialSince = monotonicNow(server.event);
                armSweep(server);
            } else if (c.in.empty() && c.tls != TlsPhase::handshake) {
                c.partialSince = 0;
            }
            return;
        }
        if (feed > longest) {
            tooLong(c);
            return;
        }
        const std::string line = c.in.substr(0, feed);
        // Takes the line feed along. From "abc\nde" feed is 3, the line is "abc" and "de" stays;
        // the clock is cleared below, and the next round starts it anew for "de".
        c.in.erase(0, feed + 1);
        c.partialSince = 0;
        // respond changes the session itself, so a new attachment is recognised by comparing
        // before and after. It is entered in Server::attached here, and detachOf takes it out
        // again.
        const bool wasAttached = c.session.attached.has_value();
        const Outcome outcome = respond(line, c.session, viewOf(server, c));
        c.out += outcome.reply;
        if (!wasAttached && c.session.attached) {
            server.attached[*c.session.attached].push_back(c.address);
            note(Level::info, who(c) + " attached to " + *c.session.attached + ".");
            tellStatus(server);
        }
        switch (outcome.effect) {
        case Effect::none:
            break;
        case Effect::close:
            c.closing = true;
            break;
        case Effect::setFsd:
            latch(server, outcome.ups, "set by " + who(c));
            break;
        case Effect::startTls:
            if (!c.in.empty()) {
                // Whatever came after STARTTLS in clear would pass for words said inside TLS.
                limitNote(server, "starttls", "A client at " + c.address +
                                                  " sent more after STARTTLS before the TLS "
                                                  "handshake; the connection is closed.");
                // The reply to STARTTLS is dropped as well, so the client is not told to begin a
                // handshake that will not take place.
                c.out.clear();
                c.closing = true;
                return;
            }
            // Ends this loop. The reply just added still has to go in clear, so pump starts the
            // handshake only once out is empty.
            c.tls = TlsPhase::afterReply;
            break;
        }
    }
}

void startHandshake(Connection& c) {
    c.ssl = SSL_new(c.server->setup->tls.get());
    // On failure the phase stays afterReply, so pump does not call SSL_accept; its next round sees
    // closing with nothing to send and closes. closeConnection frees an SSL object that was made.
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
        note(Level::err, "Cannot start TLS: " + tlsErrors());
        c.closing = true;
        return;
    }
    c.tls = TlsPhase::handshake;
    // The handshake runs under partial_line_timeout, as a line does, so a client that never
    // finishes it is cut off by onSweep.
    c.partialSince = monotonicNow(c.server->event);
    armSweep(*c.server);
}

// Returns false when the handshake failed.
bool handshake(Connection& c) {
    ERR_clear_error();
    const int r = SSL_accept(c.ssl);
    // True alone does not mean that TLS is up: a handshake that waits for the client returns true
    // too, and pump tells the two apart by c.tls.
    if (r == 1) {
        c.tls = TlsPhase::on;
        c.session.tls = true;
        c.partialSince = 0;
        c.sslWantsWrite = false;
        return true;
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
        return true;
    }
    limitNote(*c.server, "handshake",
              "The TLS handshake with " + c.address + " failed: " + tlsErrors());
    return false;
}

// Does all there is to do for `c` now. `c` may be gone afterwards.
void pump(Connection& c) {
    // Each round answers what is in c.in before it reads more: a wake-up for EPOLLOUT must take up
    // lines that were left when out was full, even if the client sends nothing new.
    for (int reads = 0;; ++reads) {
        if (c.tls == TlsPhase::handshake) {
            if (!handshake(c)) {
                closeConnection(c);
                return;
            }
            if (c.tls == TlsPhase::handshake) {
                break;
            }
        }
        answerLines(c);
        if (!flush(c)) {
            closeConnection(c);
            return;
        }
        if (c.out.empty() && c.closing) {
            closeConnection(c);
            return;
        }
        // The reply to STARTTLS has left in full, so the next bytes in both directions belong to
        // TLS. The new round goes straight to the handshake.
        if (c.out.empty() && c.tls == TlsPhase::afterReply) {
            startHandshake(c);
            continue;
        }
        // With reads counted from 0, a wake-up takes four chunks at most, 64 KiB; the fifth round
        // only answers and sends what the fourth brought. Input left in the socket makes epoll
        // wake this connection again.
        if (c.closing || c.tls == TlsPhase::afterReply || c.out.size() >= outputLimit ||
            reads == readsPerWake) {
            break;
        }
        const ssize_t n = readSome(c);
        if (n < 0) {
            closeConnection(c);
            return;
        }
        if (n == 0) {
            answerLines(c);
            if (!flush(c)) {
                closeConnection(c);
                return;
            }
            break;
        }
    }
    updateEvents(c);
}

int onConnectionIo(sd_event_source* /*source*/, int /*fd*/, std::uint32_t events, void* userdata) {
    auto& c = *static_cast<Connection*>(userdata);
    // A hang-up that comes with EPOLLIN may still have data before it. That goes through pump,
    // whose reading then finds the end itself.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
        closeConnection(c);
        return 0;
    }
    pump(c);
    return 0;
}

// Closes connections whose clock has run out. It runs about once a second while a clock is
// running, so a client goes up to about a second after its timeout, not exactly at it.
int onSweep(sd_event_source* source, std::uint64_t /*due*/, void* userdata) {
    auto& server = *static_cast<Server*>(userdata);
    const std::uint64_t now = monotonicNow(server.event);
    const ServeConfig& config = server.setup->config;
    // Gathered first and closed after the loop, because closeConnection erases from the map being
    // walked.
    std::vector<Connection*> late;
    bool any = false;
    for (const auto& [id, c] : server.connections) {
        if (c->partialSince != 0 && now - c->partialSince > micro(config.partialLineTimeout)) {
            limitNote(server, "partial",
                      "A client at " + c->address + " sent " +
                          (c->tls == TlsPhase::handshake ? std::string("a TLS handshake")
                                                         : std::string("half a line")) +
                          " and nothing more for partial_line_timeout (" +
                          formatDuration(config.partialLineTimeout) + "); the connection is closed.");
            late.push_back(c.get());
        } else if (c->stalledSince != 0 && now - c->stalledSince > micro(config.sendTimeout)) {
            limitNote(server, "send",
                      "A client at " + c->address + " has not read its replies for send_timeout (" +
                          formatDuration(config.sendTimeout) + "); the connection is closed.");
            late.push_back(c.get());
        } else {
            // Only connections that stay count, so the timer does not go on for those about to be
            // closed.
            any = any || needsSweep(*c);
        }
    }
    for (Connection* c : late) {
        closeConnection(*c);
    }
    // A timer that is on goes off again and again once its time has passed, so each run has to
    // move it ahead.
    sd_event_source_set_time(source, now + 1'000'000);
    sd_event_source_set_enabled(source, any ? SD_EVENT_ON : SD_EVENT_OFF);
    return 0;
}

// A secondary that lost its power or its cable says nothing more, and its connection would stay
// attached for ever, holding up the next shutdown for hostsync. TCP's keepalive probes find it gone
// about a minute after the last traffic, longer than hostsync, so that no wait is cut short for a
// secondary that is merely cut off while it goes down. A live peer's kernel answers the probes.
void keepAlive(int fd) {
    const int on = 1;
    const int idle = 30;      // s without traffic before the first probe
    const int interval = 10;  // s between probes
    const int count = 3;      // probes unanswered
    // Best effort: a socket that cannot keep alive is served all the same.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int onAccept(sd_event_source* /*source*/, int fd, std::uint32_t /*events*/, void* userdata) {
    auto& server = *static_cast<Server*>(userdata);
    const ServeConfig& config = server.setup->config;
    for (int i = 0; i < acceptsPerWake; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                limitNote(server, "files", "Cannot take a connection: " + errorText(errno));
            }
            break;
        }
        const std::string address = addressOf(peer);
        if (server.connections.size() >= config.maxConnections) {
            limitNote(server, "connections",
                      "Refused a connection from " + address + ": max_connections (" +
                          std::to_string(config.maxConnections) + ") are open.");
            close(client);
            continue;
        }
        if (server.perAddress[address] >= config.maxConnectionsPerAddress) {
            limitNote(server, "per-address",
                      "Refused a connection from " + address + ": it has max_connections_per_address (" +
                          std::to_string(config.maxConnectionsPerAddress) + ") open.");
            if (server.perAddress[address] == 0) {
                server.perAddress.erase(address);
            }
            close(client);
            continue;
        }
        keepAlive(client);
        auto c = std::make_unique<Connection>();
        c->server = &server;
        c->id = server.nextId++;
        c->fd = client;
        c->address = address;
        c->session.address = address;
        if (sd_event_add_io(server.event, &c->io, client, EPOLLIN, onConnectionIo, c.get()) < 0) {
            close(client);
            continue;
        }
        ++server.perAddress[address];
        server.connections.emplace(c->id, std::move(c));
    }
    tellStatus(server);
    return 0;
}

// The other end of the wait begun by onStop: checkHostsync stops the loop when the last client
// detaches, this when the time is up first.
int onHostsyncOver(sd_event_source* /*source*/, std::uint64_t /*usec*/, void* userdata) {
    auto& server = *static_cast<Server*>(userdata);
    note(Level::warning, "hostsync (" + formatDuration(server.setup->config.hostsync) +
                             ") has passed; still attached: " + joined(attachedClients(server)) +
                             "; stopping.");
    finishStop(server);
    return 0;
}

int onStop(sd_event_source* /*source*/, const signalfd_siginfo* /*info*/, void* userdata) {
    auto& server = *static_cast<Server*>(userdata);
    if (server.stopping) {
        finishStop(server);
        return 0;
    }
    sd_notify(0, "STOPPING=1");
    const std::vector<std::string> waiting = attachedClients(server);
    const ServeConfig& config = server.setup->config;
    // Only a machine going down for its UPS waits for the secondaries: an administrator's
    // restart or reboot leaves them alone.
    if (server.fsd.empty() || waiting.empty() || config.hostsync.count() == 0) {
        finishStop(server);
        return 0;
    }
    server.stopping = true;
    note(Level::notice, "Going down with FSD set: waiting up to " + formatDuration(config.hostsync) +
                            " for the secondaries to detach: " + joined(waiting) + ".");
    extendStop(config.hostsync + config.finalDelay);
    sd_event_add_time_relative(server.event, &server.hostsyncTimer, CLOCK_MONOTONIC,
                               micro(config.hostsync), 0, onHostsyncOver, &server);
    return 0;
}

// The whole text has to be a number from 1 to 65535: "3493x" leaves a rest, "70000" does not fit
// the type, and "0" and an empty text are refused too.
bool parsePort(std::string_view text, std::uint16_t& port) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc{} && end == text.data() + text.size() && port != 0;
}

}  // namespace

// Sockets from systemd take the place of the addresses altogether: if there is one, listen is not
// looked at. The first failure ends the work with an error.
Result<std::vector<int>> openListeners(const std::vector<std::string>& listen) {
    Result<std::vector<int>> result;
    // The 1 removes the variables that announce the sockets from the environment, so that no child
    // process takes them for its own.
    const int given = sd_listen_fds(1);
    if (given > 0) {
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + given; ++fd) {
            if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
                result.err = Error{"socket " + std::to_string(fd) +
                                   " from systemd is not a listening stream socket"};
                return result;
            }
            // systemd hands its sockets over blocking: the loop takes connections until none is
            // left, and must then be told so rather than wait for the next.
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
                result.err = Error{"socket " + std::to_string(fd) + " from systemd: " + errorText(errno)};
                return result;
            }
            result.value.push_back(fd);
        }
        return result;
    }
    const std::vector<std::string> addresses =
        listen.empty() ? std::vector<std::string>{"127.0.0.1:3493", "[::1]:3493"} : listen;
    for (const std::string& address : addresses) {
        // The last colon, because an IPv6 address has its own: in "[::1]:3493" it is at index 5,
        // which gives the host "[::1]" and the port 3493. The brackets come off below.
        const std::size_t colon = address.rfind(':');
        std::uint16_t port = 0;
        if (colon == std::string::npos || !parsePort(std::string_view(address).substr(colon + 1), port)) {
            result.err = Error{"'" + address + "' is not ADDRESS:PORT"};
            return result;
        }
        std::string host = address.substr(0, colon);
        sockaddr_storage storage{};
        socklen_t length = 0;
        const bool six = host.starts_with('[') && host.ends_with(']');
        if (six) {
            host = host.substr(1, host.size() - 2);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
            if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
                result.err = Error{"'" + address + "': not an IPv6 address"};
                return result;
            }
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            length = sizeof(sockaddr_in);
            if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
                result.err = Error{"'" + address + "': not an IPv4 address (write IPv6 ones in [])"};
                return result;
            }
        }
        const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        // The steps run in this order, and the first that fails ends the chain with errno set.
        // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
        // IPV6_V6ONLY keeps an IPv6 socket off IPv4, so that both can have the same port.
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (six && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
            bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            // Built before the descriptor is closed, since close may change errno.
            result.err = Error{"cannot listen on " + address + ": " + errorText(errno)};
            if (fd >= 0) {
                close(fd);
            }
            return result;
        }
        result.value.push_back(fd);
    }
    return result;
}

int serve(ServeSetup& setup, const std::vector<int>& listeners) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Server server;
    server.setup = &setup;
    server.settings.anonymousRead = setup.config.anonymousRead;
    server.settings.tlsRequired = setup.config.tls == TlsMode::required;
    server.settings.tlsReady = setup.tls != nullptr;
    server.settings.maxAge = setup.config.maxAge;
    server.settings.facts = VariableFacts{setup.config.current, setup.version};
    if (int r = sd_event_default(&server.event); r < 0) {
        note(Level::err, "Cannot start the event loop: " + errorText(-r));
        return 1;
    }
    // Each of these is ended by the loop's end; failures to set them up are reported at once.
    int r = sd_event_set_watchdog(server.event, 1);
    if (r >= 0) {
        r = sd_event_add_signal(server.event, nullptr, SIGTERM, onStop, &server);
    }
    if (r >= 0) {
        r = sd_event_add_signal(server.event, nullptr, SIGINT, onStop, &server);
    }
    if (r >= 0) {
        r = sd_event_add_time(server.event, &server.sweep, CLOCK_MONOTONIC, 0, 100'000, onSweep, &server);
    }
    for (const int fd : listeners) {
        if (r >= 0) {
            r = sd_event_add_io(server.event, nullptr, fd, EPOLLIN, onAccept, &server);
        }
    }
    if (r < 0) {
        note(Level::err, "Cannot set up the event loop: " + errorText(-r));
        sd_event_unref(server.event);
        return 1;
    }
    sd_event_source_set_enabled(server.sweep, SD_EVENT_OFF);
    server.bus = followGuard(
        server.event,
        GuardListener{[&server] { onGuardChanged(server); },
                      [&server](const std::string& name, const std::string&, const std::string&) {
                          if (name == "shutdown") {
                              latchForGuard(server);
                          }
                      },
                      [](const std::string& line) { note(Level::notice, line); }});
    server.served = servedUpses(setup.config.names, guardSnapshot(*server.bus));
    loadWakeHosts(server);
    note(Level::info, "Listening on " + std::to_string(listeners.size()) + " socket" +
                          (listeners.size() == 1 ? "" : "s") +
                          (setup.tls ? ", STARTTLS offered" : ", without TLS") + ".");
    sd_notify(0, "READY=1");
    tellStatus(server);
    r = sd_event_loop(server.event);
    server.stopping = false;  // the wait is over, whatever the connections closed now say
    while (!server.connections.empty()) {
        closeConnection(*server.connections.begin()->second);
    }
    server.bus.reset();
    if (server.hostsyncTimer != nullptr) {
        sd_event_source_disable_unref(server.hostsyncTimer);
    }
    sd_event_source_disable_unref(server.sweep);
    sd_event_unref(server.event);
    return r < 0 ? 1 : 0;
}
