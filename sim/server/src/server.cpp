/*
 * Carries requests from Unix socket clients to a simulated world, and answers and events back to
 * them. Each accepted peer gets a Connection that splits its bytes into lines, runs each line
 * through on_line() and queues the result in an outbox that is written in gathered batches. A
 * request goes first to the input service, then to the menu bar and the desktop, and last to
 * dispatch(), which works on the World. Connection state is touched on the io_context's thread, so
 * callbacks that may come from elsewhere post themselves there. Impl owns the connections, which
 * refer back to it weakly, and pending handlers keep their object alive.
 */
#include "server.hpp"

#include <unistd.h>

#include <array>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "desktop.hpp"
#include "input_service.hpp"
#include "menu_service.hpp"
#include "listen_socket.hpp"
#include "velmora/base/log.hpp"
#include "velmora/sim/world.hpp"

namespace velmora::sim::server {

namespace {

using nlohmann::json;
using stream = asio::local::stream_protocol;
// The target of the log lines here, and the name a VELMORA_LOG filter such as
// velmora_sim::server=debug has to use.
constexpr std::string_view kTarget = "velmora_sim::server";
// 1048576 bytes. The limit is applied to the unfinished tail left after a read, once the complete
// lines in it have been served.
constexpr std::size_t kMaxLine = 1 << 20;

// Accept errors that say the process or the system is out of something: the pending client
// stays in the backlog, so retrying at once would only spin.
bool out_of_resources(const std::error_code& ec) {
    // The errno values below mean what they say only in the system category; the same number in
    // another category is a different error.
    if (ec.category() != asio::error::get_system_category()) return false;
    const int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// A request that cannot be carried out; the text goes back as the error answer.
struct RequestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Indent -1 keeps the text on one line, and line breaks inside strings are escaped, so the newline
// that send() appends is the only one in a message.
std::string dump(const json& value) {
    // Device names are not guaranteed UTF-8: never let a dump throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Used for hid.enumerate and for hid.added, so both describe a device alike. An unknown
// manufacturer or serial is sent as null rather than left out.
json device_json(const InterfaceInfo& info) {
    return {{"id", info.id},
            {"name", info.name},
            {"manufacturer", info.manufacturer ? json(*info.manufacturer) : json(nullptr)},
            {"serial", info.serial ? json(*info.serial) : json(nullptr)},
            {"vendor_id", info.vendor_id},
            {"product_id", info.product_id},
            {"usage_page", info.usage_page},
            {"usage", info.usage}};
}

// --- parameter readers ---

bool has(const json& params, const char* name) {
    // A member that is present but null counts as absent, so a client may write null for any
    // optional parameter.
    auto it = params.find(name);
    return it != params.end() && !it->is_null();
}

// The reference points into `params` and is valid only as long as that object is.
const json& param(const json& params, const char* name) {
    if (!has(params, name)) throw RequestError(std::string("params.") + name + ": missing");
    return *params.find(name);
}

// The parser stores non-negative whole numbers as unsigned, so -3 and 3.0 are both refused here.
// The range is checked on the full 64 bits, which makes a caller's later cast to a narrower type
// lossless as long as `max` fits that type.
std::uint64_t uint_param(const json& params, const char* name, std::uint64_t max) {
    const json& v = param(params, name);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        throw RequestError(std::string("params.") + name + ": expected a number from 0 to " +
                           std::to_string(max));
    return v.get<std::uint64_t>();
}

std::string string_param(const json& params, const char* name) {
    const json& v = param(params, name);
    if (!v.is_string()) throw RequestError(std::string("params.") + name + ": expected a text");
    return v.get<std::string>();
}

// The digits come as one text without separators: "1001040a" gives four bytes, while "1g" is
// refused.
Bytes hex_param(const json& params, const char* name) {
    auto bytes = from_hex(string_param(params, name));
    if (!bytes)
        throw RequestError(std::string("params.") + name + ": expected hex digits in pairs");
    return *bytes;
}

// When both are given the id wins and the key is not looked at.
Target target_param(const json& params) {
    if (has(params, "id")) return Target::by_id(uint_param(params, "id", UINT64_MAX));
    if (has(params, "key")) return Target::by_key(string_param(params, "key"));
    throw RequestError("params: name the interface by \"id\" or \"key\"");
}

// An absent index gives 0xFF, the same value as an explicit 255. A caller that must tell the two
// apart asks has() first, as control.fault does.
std::uint8_t device_index_param(const json& params) {
    if (!has(params, "device_index")) return 0xFF;
    return static_cast<std::uint8_t>(uint_param(params, "device_index", 255));
}

// A 16-bit id as a number or as a text such as "0x2201".
std::uint16_t id_param(const json& params, const char* name, const char* example) {
    // The text form needs a lower-case "0x" and one to four digits, so at most six characters and
    // a value no larger than 0xFFFF: "0x00c3" gives 195, "c3" and "0x22g1" are refused. The digits
    // are checked before std::stoul because that would take a sign and stop quietly at the first
    // bad character.
    const json& v = param(params, name);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFF) return v.get<std::uint16_t>();
    if (v.is_string()) {
        auto text = v.get<std::string>();
        // isxdigit() is undefined for negative values, which a plain char above 0x7F may be.
        auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        if (text.size() > 2 && text.size() <= 6 && text.starts_with("0x") &&
            std::all_of(text.begin() + 2, text.end(), is_hex))
            return static_cast<std::uint16_t>(std::stoul(text.substr(2), nullptr, 16));
    }
    throw RequestError(std::string("params.") + name + ": expected " + example);
}

std::uint16_t feature_param(const json& params) {
    return id_param(params, "feature", "a feature id such as \"0x2201\"");
}

// A signed number in [min, max]; absent gives `fallback`.
std::int64_t int_param(const json& params, const char* name, std::int64_t min, std::int64_t max,
                       std::int64_t fallback) {
    // This has to come before params[name]: on a const object, looking up a missing key that way
    // is undefined.
    if (!has(params, name)) return fallback;
    const json& v = params[name];
    // An unsigned value above the signed range wraps when read as signed: 18446744073709551615
    // reads as -1 and would pass for -32768 to 32767. The last test compares it unsigned and
    // refuses it.
    if (!v.is_number_integer() || v.get<std::int64_t>() < min || v.get<std::int64_t>() > max ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max)))
        throw RequestError(std::string("params.") + name + ": expected a number from " +
                           std::to_string(min) + " to " + std::to_string(max));
    return v.get<std::int64_t>();
}

// Only true and false are taken; 1 and "true" are errors, not conversions.
bool bool_param(const json& params, const char* name, bool fallback) {
    if (!has(params, name)) return fallback;
    const json& v = params[name];
    if (!v.is_boolean())
        throw RequestError(std::string("params.") + name + ": expected true or false");
    return v.get<bool>();
}

// Turns a failed result into the exception that on_line() answers with, so the world's own error
// text reaches the client unchanged.
void check(const std::expected<void, std::string>& result) {
    if (!result) throw RequestError(result.error());
}

template <class T>
T check(std::expected<T, std::string> result) {
    // The parameter is a copy owned by this function, so the value can be moved out of it.
    if (!result) throw RequestError(result.error());
    return std::move(*result);
}

}  // namespace

// Impl holds shared pointers to connections, while Connection's methods need Impl complete, so the
// name is declared first.
struct Connection;

// The state behind Server, held by shared pointer because a cancelled accept or timer still runs
// its handler later, possibly after the Server object is gone. Such a handler finds `stopped` set
// and does nothing more.
struct Server::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context& io;
    World& world;
    const ServerOptions options;
    stream::acceptor acceptor;
    asio::steady_timer accept_pause;
    std::string path;
    // The owning references. Connection::close() takes its own entry out, so a loop over this set
    // that may close a connection has to run over a copy.
    std::set<std::shared_ptr<Connection>> connections;
    // Set by start() and reset by stop(); while it lives, plug and unplug events reach
    // broadcast().
    std::unique_ptr<HotplugSubscription> hotplug;
    // The next pause after an accept that ran out of resources; zero outside such a run.
    std::chrono::milliseconds accept_backoff{0};
    // The three services know a client only by its number, and Connection::close() tells each of
    // them when that client is gone.
    Desktop desktop;
    InputService input;
    MenuService menu;
    // Set once by stop() and not cleared again, so a stopped server cannot be started anew.
    bool stopped = false;

    Impl(asio::io_context& io_, World& world_, int fd, std::string path_, ServerOptions options_)
        : io(io_),
          world(world_),
          options(options_),
          acceptor(io_),
          accept_pause(io_),
          path(std::move(path_)),
          input(io_) {
        // The acceptor takes over the descriptor, which is already bound and listening; closing
        // the acceptor in stop() closes it.
        acceptor.assign(stream(), fd);
    }

    void accept();
    void accepted(stream::socket socket);
    void back_off(const std::error_code& ec);
    void broadcast(const json& event);
};

// One client. It lives as long as it is in Impl's set or a pending read, write or posted flush
// holds it; the event senders and report callbacks hold it weakly, so they cannot keep a closed
// client alive.
struct Connection : std::enable_shared_from_this<Connection> {
    // Weak because Impl owns the connections; a strong pointer back would form a cycle and neither
    // would be freed.
    std::weak_ptr<Server::Impl> server;
    stream::socket socket;
    // Received bytes not yet served. Between reads it holds just the start of an unfinished line.
    std::string inbox;
    // A member and not a local, since the asynchronous read fills it after read() has returned.
    std::array<char, 65536> chunk{};
    std::deque<std::string> outbox;
    // Kept equal to the sum of the line sizes, including lines being written, which count until
    // their whole write is done.
    std::size_t queued = 0;  // bytes in `outbox`
    std::size_t max_queued = 0;
    std::size_t in_flight = 0;  // lines at the front of `outbox` being written
    // At most one write runs at a time; a second one started meanwhile could mix its bytes into
    // the first.
    bool writing = false;
    bool flush_posted = false;
    // Once set, send() drops further messages, so the last line queued before it is the last the
    // client gets.
    bool closing = false;  // close once the outbox is written
    bool closed = false;
    // Numbers belong to this connection alone: another client's handle number means nothing here.
    std::map<std::int64_t, std::unique_ptr<Handle>> handles;
    // Numbers are not reused, so a report still on its way for a closed handle cannot be taken for
    // one of a newer handle.
    std::int64_t next_handle = 1;

    Connection(std::weak_ptr<Server::Impl> s, stream::socket sock, std::size_t max_queued_)
        : server(std::move(s)), socket(std::move(sock)), max_queued(max_queued_) {}

    // Starts one read; its handler starts the next only after every complete line has been served.
    // Returning early from the handler therefore ends reading for good.
    void read() {
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(chunk), [self](std::error_code ec, std::size_t n) {
            if (ec) {
                self->close();
                return;
            }
            self->inbox.append(self->chunk.data(), n);
            // Lines are consumed by moving `start`, and the inbox is cut once at the end. With
            // {"id":1}, a newline, {"id":2}, a newline and {"i received, `start` goes 0, 9, 18 and
            // the three characters {"i stay for the next read. The views point into the inbox, so
            // it must not change inside the loop.
            std::size_t start = 0;
            for (std::size_t nl; (nl = self->inbox.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                std::string_view line(self->inbox.data() + start, nl - start);
                // Lines ending in CR LF are accepted too, and empty lines are skipped without an
                // answer.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!line.empty()) self->on_line(line);
                // Serving a line can close the connection, when its answer does not fit in the
                // outbox; the lines behind it are then dropped.
                if (self->closed) return;
            }
            self->inbox.erase(0, start);
            if (self->inbox.size() > kMaxLine) {
                // The order matters: send() discards messages once `closing` is set, so the
                // farewell is queued first. flush() closes the socket when the outbox has run
                // empty.
                self->send({{"id", nullptr}, {"error", "line too long (over 1 MiB); closing"}});
                self->closing = true;
                self->post_flush();
                return;
            }
            self->read();
        });
    }

    void send(const json& message) {
        if (closing || closed) return;
        // The room left is the limit less what is queued. With the 16 MiB default and 10 MiB
        // queued, a 7 MiB line closes the client. `queued` is capped at the limit first because a
        // single 20 MiB answer may exceed it, and the unsigned difference would otherwise wrap to
        // a huge number.
        std::string line = dump(message) + "\n";
        // A client that writes but does not read would grow the outbox without end. One
        // answer always fits, however large.
        if (!outbox.empty() && line.size() > max_queued - std::min(queued, max_queued)) {
            VLOG_WARN(kTarget, "client does not read its answers; closing it",
                      log::field("queued_bytes", queued));
            close();
            return;
        }
        queued += line.size();
        outbox.push_back(std::move(line));
        post_flush();
    }

    // The write waits for the handlers already queued: an answer and the reports its request
    // caused, or the answers to lines read together, leave in one write and wake the client
    // once.
    void post_flush() {
        // Nothing needs posting while a write runs, because its handler calls flush() itself, or
        // while a flush is already posted.
        if (writing || flush_posted || closed) return;
        flush_posted = true;
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self] {
            self->flush_posted = false;
            self->flush();
        });
    }

    // Writes everything queued in one gathered write; lines queued meanwhile go in the next.
    void flush() {
        if (writing || closed) return;
        // Reached after the last write as well, which makes this the place where a connection
        // marked `closing` ends.
        if (outbox.empty()) {
            if (closing) close();
            return;
        }
        // The buffers only refer to the strings in the outbox. The vector itself may go out of
        // scope, since asio keeps its own copy of the buffer list.
        std::vector<asio::const_buffer> lines;
        lines.reserve(outbox.size());
        for (const auto& line : outbox) lines.emplace_back(asio::buffer(line));
        // Remembers how many lines this write covers. If three are being written and two more are
        // queued meanwhile, the handler removes three and the next flush() sends the two.
        in_flight = outbox.size();
        writing = true;
        auto self = shared_from_this();
        // The deque keeps its strings in place while later lines are pushed behind them.
        asio::async_write(socket, lines, [self](std::error_code ec, std::size_t) {
            self->writing = false;
            // A handler that comes after close() must not start another write.
            if (ec || self->closed) {
                self->close();
                return;
            }
            for (; self->in_flight > 0; --self->in_flight) {
                self->queued -= self->outbox.front().size();
                self->outbox.pop_front();
            }
            self->flush();
        });
    }

    // May be called repeatedly and from inside send(). `closed` is set first, so anything the
    // cleanup below sends to this client is dropped and a nested close() returns at once. Queued
    // lines are discarded; a caller that wants them delivered sets `closing` instead.
    void close() {
        if (closed) return;
        closed = true;
        handles.clear();
        outbox.clear();
        queued = 0;
        in_flight = 0;
        std::error_code ignored;
        socket.close(ignored);
        // Fails when the server's state is already being destroyed; there is then no service or
        // set left to tell.
        if (auto s = server.lock()) {
            s->input.client_gone(client_id());
            s->menu.client_gone(client_id());
            s->desktop.client_gone(client_id());
            // This may drop the set's reference to this object, so callers must hold one of their
            // own, as the handlers and the loops in broadcast() and stop() do.
            s->connections.erase(shared_from_this());
            VLOG_DEBUG(kTarget, "client disconnected",
                       log::field("clients", s->connections.size()));
        }
    }

    void on_line(std::string_view line) {
        // With exceptions turned off, a bad line gives a discarded value. Invalid UTF-8 counts as
        // bad, so such a line is answered with a null id even if it has one.
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            send({{"id", nullptr}, {"error", "not a JSON object"}});
            return;
        }
        auto id_it = request.find("id");
        // Without an integer id there is nothing to match an answer to, so the error goes out
        // under null.
        if (id_it == request.end() || !id_it->is_number_integer()) {
            send({{"id", nullptr}, {"error", "\"id\" must be an integer"}});
            return;
        }
        json id = *id_it;
        // From here on the id is known, and every failure is answered under it while the
        // connection stays open.
        try {
            auto method_it = request.find("method");
            if (method_it == request.end() || !method_it->is_string())
                throw RequestError("\"method\" must be a text");
            // Missing and null params both become an empty object, so the methods can rely on
            // having an object.
            json params = json::object();
            if (auto p = request.find("params"); p != request.end() && !p->is_null()) {
                if (!p->is_object()) throw RequestError("\"params\" must be an object");
                params = *p;
            }
            const std::string method = method_it->get<std::string>();
            // The input service takes its methods before the others are asked, and sends its own
            // answer, perhaps after this function has returned.
            if (InputService::handles(method)) return dispatch_input(method, params, id);
            // An empty result means neither service knows the method, which is different from a
            // service that answers with an error.
            if (auto answer = dispatch_service(method, params)) {
                if (*answer)
                    send({{"id", id}, {"ok", std::move(**answer)}});
                else
                    send({{"id", id}, {"error", answer->error()}});
                return;
            }
            // The answer is queued as soon as the method returns. Reports caused by it are posted
            // to the event loop, so they line up behind the answer.
            json ok = dispatch(method, params);
            send({{"id", id}, {"ok", ok}});
        } catch (const RequestError& e) {
            send({{"id", id}, {"error", e.what()}});
        } catch (const std::exception& e) {
            // Failures other than a RequestError are unexpected, so they are logged as well as
            // answered.
            VLOG_WARN(kTarget, "request failed", log::field("error", e.what()));
            send({{"id", id}, {"error", std::string("internal error: ") + e.what()}});
        }
    }

    // The object's address, unique while the connection lives. Services must forget it in
    // client_gone(), because a later connection may get the same address.
    std::uint64_t client_id() const { return reinterpret_cast<std::uintptr_t>(this); }

    // How a service sends this client events later; nothing once the client is gone.
    std::function<void(const json&)> event_sender() {
        return [weak = std::weak_ptr<Connection>(shared_from_this())](const json& event) {
            if (auto c = weak.lock()) c->send(event);
        };
    }

    // The menu bar's and the desktop's answers; none when the method is neither's.
    std::optional<std::expected<json, std::string>> dispatch_service(const std::string& method,
                                                                     const json& params) {
        // With the server gone this reports no match, and dispatch() then answers that it is
        // stopping.
        auto s = server.lock();
        if (!s) return std::nullopt;
        const auto send = event_sender();
        if (auto answer = s->menu.handle(client_id(), send, method, params)) return answer;
        return s->desktop.handle(client_id(), send, method, params);
    }

    // The input service may answer later (a tap feed waits for verdicts).
    void dispatch_input(const std::string& method, const json& params, const json& id) {
        auto s = server.lock();
        if (!s) throw RequestError("the server is stopping");
        // The callback may outlive both the request and the client, so it carries copies of the id
        // and a weak pointer; an answer for a client that has left is dropped.
        std::weak_ptr<Connection> weak = shared_from_this();
        s->input.handle(client_id(), event_sender(), method, params,
                        [weak, id](std::expected<json, std::string> answer) {
                            auto c = weak.lock();
                            if (!c) return;
                            if (answer)
                                c->send({{"id", id}, {"ok", std::move(*answer)}});
                            else
                                c->send({{"id", id}, {"error", answer.error()}});
                        });
    }

    // Returns only numbers present in `handles`, so callers can use at() and erase() without a
    // further check. An unknown and an already closed handle give the same error.
    std::int64_t handle_number(const json& params) {
        const json& v = param(params, "handle");
        if (!v.is_number_integer()) throw RequestError("params.handle: expected a number");
        auto number = v.get<std::int64_t>();
        if (!handles.contains(number)) throw RequestError("not connected");
        return number;
    }

    json open(World& world, asio::io_context& io, const json& params) {
        auto iface = world.find(uint_param(params, "device", UINT64_MAX));
        if (!iface) throw RequestError("not connected");
        // Taken before opening because the report callback needs it. A failed open uses up its
        // number.
        std::int64_t number = next_handle++;
        std::weak_ptr<Connection> weak = shared_from_this();
        // Reports come from any thread; they are sent from the server's thread, in order.
        auto opened = iface->open([weak, number, &io](Bytes report) {
            // Posting also moves a report behind the request being served, so the answer to
            // hid.open or hid.write is queued before any report it sets off. `io` is held by
            // reference and must outlive the opened handles.
            asio::post(io, [weak, number, report = std::move(report)] {
                auto c = weak.lock();
                if (!c || !c->handles.contains(number)) return;  // closed meanwhile
                c->send({{"event", "hid.input"},
                         {"params", {{"handle", number}, {"data", to_hex(report)}}}});
            });
        });
        if (!opened) throw RequestError(opened.error().display());
        handles.emplace(number, std::move(*opened));
        VLOG_DEBUG(kTarget, "opened", log::field("device", iface->info().id),
                   log::field("handle", number));
        return {{"handle", number}};
    }

    // Returns the value for "ok" or throws; on_line() builds the answer from either.
    json dispatch(const std::string& method, const json& params) {
        auto s = server.lock();
        if (!s) throw RequestError("the server is stopping");
        World& world = s->world;

        if (method == "hid.enumerate") {
            json devices = json::array();
            for (const auto& iface : world.interfaces())
                devices.push_back(device_json(iface->info()));
            return {{"devices", devices}};
        }
        if (method == "hid.open") return open(world, s->io, params);
        if (method == "hid.write") {
            // The handle is checked before the data, so a request wrong in both is told about the
            // handle.
            auto number = handle_number(params);
            auto data = hex_param(params, "data");
            if (auto written = handles.at(number)->write(data); !written)
                throw RequestError(written.error().display());
            return json::object();
        }
        if (method == "hid.close") {
            // Destroys the Handle. Reports posted earlier but not yet run find the number missing
            // and are dropped.
            handles.erase(handle_number(params));
            return json::object();
        }

        if (method == "control.load") {
            check(world.load(param(params, "fixture")));
            return json::object();
        }
        if (method == "control.list") return {{"interfaces", world.describe()}};
        if (method == "control.plug") {
            // A new interface can be described in full, otherwise a known one is plugged by its
            // key; the description wins if both are given.
            if (has(params, "interface"))
                return {{"id", check(world.plug_new(params["interface"]))}};
            return {{"id", check(world.plug(string_param(params, "key")))}};
        }
        if (method == "control.unplug") {
            check(world.unplug(target_param(params)));
            return json::object();
        }
        if (method == "control.inject") {
            check(world.inject(target_param(params), hex_param(params, "data")));
            return json::object();
        }
        if (method == "control.link") {
            // Required, unlike the flags read with bool_param(), since there is no sensible
            // default for a link state.
            const json& online = param(params, "online");
            if (!online.is_boolean()) throw RequestError("params.online: expected true or false");
            check(world.set_link(target_param(params),
                                 static_cast<std::uint8_t>(uint_param(params, "slot", 6)),
                                 online.get<bool>()));
            return json::object();
        }
        if (method == "control.trace") {
            json writes = json::array();
            for (const auto& e : world.trace())
                writes.push_back({{"id", e.interface_id}, {"data", to_hex(e.data)}});
            return {{"writes", writes}};
        }
        if (method == "control.clear_trace") {
            world.clear_trace();
            return json::object();
        }
        if (method == "control.fault") {
            // Left empty when no index is given, so set_faults() can tell that from an explicit
            // 255.
            std::optional<std::uint8_t> index;
            if (has(params, "device_index")) index = device_index_param(params);
            auto faults = faults_from_json(param(params, "faults"));
            if (!faults) throw RequestError(faults.error());
            check(world.set_faults(target_param(params), index, std::move(*faults)));
            return json::object();
        }
        if (method == "control.clear_faults") {
            world.clear_faults();
            return json::object();
        }
        if (method == "control.state")
            return {{"device",
                     check(world.device_state(target_param(params), device_index_param(params)))}};
        if (method == "control.set") {
            check(world.configure_feature(target_param(params), device_index_param(params),
                                          feature_param(params), param(params, "values")));
            return json::object();
        }
        if (method == "control.press" || method == "control.release") {
            // Press and release differ only in the last argument, which is true for a press.
            bool sent = check(
                world.press_control(target_param(params), device_index_param(params),
                                    id_param(params, "cid", "a control id such as \"0x00c3\""),
                                    method == "control.press"));
            return {{"sent", sent}};
        }
        if (method == "control.move") {
            // The bounds are those of the 16-bit type, so the cast loses nothing; an axis left out
            // does not move.
            auto dx = static_cast<std::int16_t>(int_param(params, "dx", -32768, 32767, 0));
            auto dy = static_cast<std::int16_t>(int_param(params, "dy", -32768, 32767, 0));
            return {{"sent", check(world.move_pointer(target_param(params),
                                                      device_index_param(params), dx, dy))}};
        }
        if (method == "control.thumbwheel") {
            ThumbwheelEvent e;
            e.rotation = static_cast<std::int16_t>(int_param(params, "rotation", -32768, 32767, 0));
            e.tap = bool_param(params, "tap", false);
            e.state = static_cast<std::uint8_t>(int_param(params, "state", 0, 255, 0));
            e.time = static_cast<std::uint16_t>(int_param(params, "time", 0, 65535, 0));
            return {{"sent", check(world.turn_thumbwheel(target_param(params),
                                                         device_index_param(params), e))}};
        }
        if (method == "control.notify") {
            // The inner "params" is the notification's payload in hex; without it the payload is
            // empty.
            Bytes data = has(params, "params") ? hex_param(params, "params") : Bytes{};
            check(world.notify(
                target_param(params), device_index_param(params), feature_param(params),
                static_cast<std::uint8_t>(uint_param(params, "function", 15)), data));
            return json::object();
        }
        if (method == "control.appear") {
            check(world.appear(target_param(params), param(params, "device")));
            return json::object();
        }
        if (method == "control.passkey") {
            // Digits are a text so that leading zeros survive; a number is refused.
            check(world.enter_passkey(target_param(params), string_param(params, "digits")));
            return json::object();
        }
        if (method == "control.pairing_error") {
            check(world.report_pairing_error(
                target_param(params), static_cast<std::uint8_t>(uint_param(params, "code", 255))));
            return json::object();
        }
        throw RequestError("unknown method: " + method);
    }
};

// Keeps one accept pending. Each path through the handler either starts the next accept, leaves
// that to the back-off timer, or ends the chain because the server has stopped.
void Server::Impl::accept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](std::error_code ec, stream::socket socket) {
        // Closing the acceptor completes the pending accept with an error, which must be neither
        // logged nor retried.
        if (self->stopped) return;
        // back_off() starts the next accept after its pause, so returning here avoids a second one
        // running beside it.
        if (ec && out_of_resources(ec)) {
            self->back_off(ec);
            return;
        }
        // Any other outcome ends the run of failures, so the next shortage warns again and begins
        // with the first pause.
        if (self->accept_backoff.count() != 0) {
            VLOG_INFO(kTarget, "accepting clients again");
            self->accept_backoff = std::chrono::milliseconds(0);
        }
        if (ec) {
            VLOG_WARN(kTarget, "accept failed", log::field("error", ec.message()));
        } else {
            self->accepted(std::move(socket));
        }
        self->accept();
    });
}

void Server::Impl::back_off(const std::error_code& ec) {
    // One warning per run of failures, not one per retry.
    if (accept_backoff.count() == 0) {
        accept_backoff = options.accept_backoff_first;
        VLOG_WARN(kTarget, "accept failed; pausing before the next try",
                  log::field("error", ec.message()),
                  log::field("pause_ms", accept_backoff.count()));
    } else {
        VLOG_DEBUG(kTarget, "accept still failing", log::field("pause_ms", accept_backoff.count()));
    }
    // Waits the current pause and then doubles it for the next failure: with the defaults 100,
    // 200, 400, 800 and then 1000 ms each time.
    accept_pause.expires_after(accept_backoff);
    accept_backoff = std::min(accept_backoff * 2, options.accept_backoff_max);
    auto self = shared_from_this();
    accept_pause.async_wait([self](std::error_code waited) {
        // stop() cancels the timer, which arrives here as an error.
        if (waited || self->stopped) return;
        self->accept();
    });
}

void Server::Impl::accepted(stream::socket socket) {
    // Only peers with the server's own effective user id are served; a peer whose id cannot be
    // read is refused as well.
    auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != ::geteuid()) {
        VLOG_WARN(kTarget, "refused a client of another user",
                  log::field("uid", uid ? std::to_string(*uid) : std::string("unknown")));
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto c = std::make_shared<Connection>(weak_from_this(), std::move(socket),
                                          options.max_queued_output);
    // Stored before the first read so that close() finds the entry to remove and broadcasts reach
    // the client.
    connections.insert(c);
    VLOG_DEBUG(kTarget, "client connected", log::field("clients", connections.size()));
    c->read();
}

void Server::Impl::broadcast(const json& event) {
    auto copy = connections;  // a failed send may drop a connection
    for (const auto& c : copy) c->send(event);
}

// Takes over the descriptor but accepts nothing until start() is called.
Server::Server(asio::io_context& io, World& world, int listen_fd, std::string socket_path,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(io, world, listen_fd, std::move(socket_path), options)) {}

Server::~Server() {
    stop();
}

void Server::start() {
    // The subscription is held by Impl, so its callback must not own Impl in turn.
    std::weak_ptr<Impl> weak = impl_;
    asio::io_context& io = impl_->io;
    // Subscribed before the first accept, so no client can connect and then miss a change. The
    // message is built in the callback and posted, because `connections` may be used only on the
    // event loop's thread.
    impl_->hotplug = impl_->world.subscribe_hotplug([weak, &io](const HotplugEvent& e) {
        json event = e.kind == HotplugEvent::Kind::Added
                         ? json{{"event", "hid.added"}, {"params", device_json(e.info)}}
                         : json{{"event", "hid.removed"}, {"params", {{"id", e.info.id}}}};
        asio::post(io, [weak, event = std::move(event)] {
            if (auto s = weak.lock()) s->broadcast(event);
        });
    });
    impl_->accept();
}

// A second call does nothing, so the destructor may follow an explicit stop().
void Server::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->hotplug.reset();
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->accept_pause.cancel();
    // close() erases the connection from the member set, which would break a loop over that set;
    // the moved-out set keeps each one alive meanwhile. Clearing afterwards gives the moved-from
    // member a known state.
    auto connections = std::move(impl_->connections);
    impl_->connections.clear();
    for (const auto& c : connections) c->close();
    ::unlink(impl_->path.c_str());
}

}  // namespace velmora::sim::server
