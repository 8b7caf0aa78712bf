// beast-echo-server: the example server's "echo" service on Boost.Beast and RapidJSON, the peer
// the scaling benchmark compares kem-websocket-server with. It answers each text message as the
// example server does:
//   {"type":"echo","uuid":"<non-empty>","data":<any>}
//       -> {"data":<data>,"type":"echo","typeId":1,"uuid":"<uuid>"}
//   anything else
//       -> {"data":{"errorClass":C,"errorMessage":"<reason>","uuid":"<client uuid>"},
//           "type":"error","typeId":-1,"uuid":"{<fresh random uuid>}"}
// Every message is parsed into RapidJSON's DOM and every reply written anew by its writer; a
// member that repeats counts with its last value, as in the example server. A binary message
// closes with 1003, one over 1 MiB with 1009, text that is not UTF-8 with 1007. Where the load
// never goes it differs: invalid JSON is told in RapidJSON's words, an unpaired surrogate escape
// is invalid, and "echo" is the only kind it serves.
//
// One io_context per serving thread, so a connection needs neither strand nor lock; the main
// thread accepts and deals connections out in turn, as the example server does. Sockets keep the
// kernel's options, Nagle's algorithm included, as the example server's do.
//
//   beast-echo-server [--host ADDRESS] [--port N] [--threads N]
// Prints "listening on ws://HOST:PORT" once it listens. SIGTERM or SIGINT closes every connection
// with 1001, waits up to 2 s for the closing handshakes and exits 0.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::size_t maxMessageBytes = 1024 * 1024;
// The example server's parser takes documents nested this deep, the outermost level included.
constexpr int maxNesting = 1024;
constexpr int rejectedMessage = 1; // error classes, numbered as the example server's
constexpr int invalidJson = 2;
constexpr auto shutdownGrace = std::chrono::seconds(2);
// The pause before accepting again after accept() failed.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// What a serving thread reuses for every message, so that a small one costs no allocation.
struct JsonScratch
{
    char buffer[16 * 1024];
    rapidjson::MemoryPoolAllocator<> pool{buffer, sizeof buffer};
    rapidjson::Document document{&pool};
    Writer writer;
    boost::uuids::random_generator_mt19937 uuids;
};

// Whether value nests at most levels deep, itself included. It stops as soon as it goes deeper,
// so its recursion stays within maxNesting + 1 levels.
bool nestsWithin(const Json& value, int levels)
{
    const auto within = [levels](const Json& inner) { return nestsWithin(inner, levels - 1); };
    if (value.IsObject()) {
        return levels > 0 && std::all_of(value.MemberBegin(), value.MemberEnd(),
                                         [&](const Json::Member& m) { return within(m.value); });
    }
    return !value.IsArray() || (levels > 0 && std::all_of(value.Begin(), value.End(), within));
}

// The text of a string value; empty for none or for a value of another kind.
std::string_view textOf(const Json* value)
{
    return value != nullptr && value->IsString()
               ? std::string_view(value->GetString(), value->GetStringLength())
               : std::string_view();
}

// The last member called name, as the example server keeps the last of repeated members.
const Json* lastMember(const Json& object, std::string_view name)
{
    const Json* found = nullptr;
    for (const Json::Member& member : object.GetObject()) {
        if (std::string_view(member.name.GetString(), member.name.GetStringLength()) == name) {
            found = &member.value;
        }
    }
    return found;
}

void writeString(Writer& writer, std::string_view text)
{
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Ends a reply whose data member is written: its type, typeId and uuid members.
void endReply(Writer& writer, const char* type, int typeId, std::string_view uuid)
{
    writer.Key("type");
    writer.String(type);
    writer.Key("typeId");
    writer.Int(typeId);
    writer.Key("uuid");
    writeString(writer, uuid);
    writer.EndObject();
}

void writeError(JsonScratch& json, int errorClass, std::string_view clientUuid,
                std::string_view reason)
{
    Writer& writer = json.writer;
    writer.StartObject();
    writer.Key("data");
    writer.StartObject();
    writer.Key("errorClass");
    writer.Int(errorClass);
    writer.Key("errorMessage");
    writeString(writer, reason);
    writer.Key("uuid");
    writeString(writer, clientUuid);
    writer.EndObject();
    endReply(writer, "error", -1, '{' + boost::uuids::to_string(json.uuids()) + '}');
}

// Writes the reply to text into out, which it clears first.
void answer(std::string_view text, JsonScratch& json, rapidjson::StringBuffer& out)
{
    out.Clear();
    json.writer.Reset(out);
    json.document.SetNull();
    json.pool.Clear();
    // Full precision: numbers read as the example server reads them, to the nearest double.
    // Iterative: a message of a million '[' must not take a million stack frames.
    const rapidjson::Document& message =
        json.document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(
            text.data(), text.size());
    if (message.HasParseError()) {
        std::string reason = "Invalid JSON: ";
        reason += rapidjson::GetParseError_En(message.GetParseError());
        if (reason.back() == '.') {
            reason.pop_back();
        }
        reason += " at offset " + std::to_string(message.GetErrorOffset());
        return writeError(json, invalidJson, {}, reason);
    }
    // As in the example server, a document is an object or an array. Its depth is checked before
    // anything is written, so that the writer, which recurses, stays in bounds.
    if (!message.IsObject() && !message.IsArray()) {
        return writeError(json, invalidJson, {},
                          "Invalid JSON: the document is neither an object nor an array");
    }
    if (!nestsWithin(message, maxNesting)) {
        return writeError(json, invalidJson, {}, "Invalid JSON: too deeply nested document");
    }
    // An array has no members; a member of the wrong kind counts as missing.
    const std::string_view uuid =
        textOf(message.IsObject() ? lastMember(message, "uuid") : nullptr);
    if (uuid.empty()) {
        return writeError(json, rejectedMessage, {}, "Got message without uuid");
    }
    const std::string_view type = textOf(lastMember(message, "type"));
    const Json* data = type == "echo" ? lastMember(message, "data") : nullptr;
    if (data == nullptr) {
        return writeError(json, rejectedMessage, uuid,
                          type.empty()     ? "Message has no type"
                          : type != "echo" ? "Invalid type"
                                           : "Has invalid data part");
    }
    json.writer.StartObject();
    json.writer.Key("data");
    data->Accept(json.writer);
    endReply(json.writer, "echo", 1, uuid);
}

class Session;

// One serving thread: its io_context, its connections and their JSON state. Other threads only
// post() to its context.
struct Worker
{
    // Destroyed bottom up: the context, whose queued handlers may hold sessions, goes before the
    // list those sessions take themselves out of.
    std::list<Session*> sessions;
    JsonScratch json;
    net::io_context context{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(context);
    bool shuttingDown = false;

    // Serves until shutdown(), then gives the closing handshakes up to shutdownGrace.
    void run()
    {
        context.run();
        context.restart();
        context.run_for(shutdownGrace);
    }

    // Closes every connection with 1001 and ends the serving phase of run().
    void shutdown();
};

// One connection: the handshake, then read a message, write its reply, read the next. Kept alive
// by the operation in flight; made, run and destroyed on its worker's thread.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket&& socket, Worker& worker)
        : m_ws(std::move(socket))
        , m_worker(worker)
        , m_entry(worker.sessions.insert(worker.sessions.end(), this))
    {}
    ~Session() { m_worker.sessions.erase(m_entry); }

    void start()
    {
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(maxMessageBytes);
        m_ws.async_accept(beast::bind_front_handler(&Session::onReady, shared_from_this()));
    }

    // Closes with 1001 (going away) now, or once the write in flight is done.
    void closeForShutdown()
    {
        if (m_closing) {
            return;
        }
        m_closing = true;
        if (!m_ws.is_open()) {
            // In the handshake (or already failed): there is no WebSocket to close.
            beast::get_lowest_layer(m_ws).close();
        } else if (!m_writing) {
            close(websocket::close_code::going_away);
        }
    }

private:
    // After the handshake and after each reply: reads the next message, or closes with 1001 when
    // a shutdown came meanwhile.
    void onReady(beast::error_code error)
    {
        m_writing = false;
        if (error) {
            return;
        }
        if (m_closing) {
            return close(websocket::close_code::going_away);
        }
        m_ws.async_read(m_buffer, beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onWritten(beast::error_code error, std::size_t) { onReady(error); }

    void onRead(beast::error_code error, std::size_t)
    {
        // On an error the client has closed, Beast has sent the close frame of a protocol error,
        // or a close of ours is under way: nothing is left to do.
        if (error) {
            return;
        }
        if (!m_ws.got_text()) {
            return close(websocket::close_code::unknown_data);
        }
        const auto bytes = m_buffer.data();
        answer({static_cast<const char*>(bytes.data()), bytes.size()}, m_worker.json, m_reply);
        m_buffer.consume(m_buffer.size());
        m_writing = true;
        m_ws.text(true);
        m_ws.async_write(net::buffer(m_reply.GetString(), m_reply.GetSize()),
                         beast::bind_front_handler(&Session::onWritten, shared_from_this()));
    }

    void close(websocket::close_code code)
    {
        m_closing = true;
        m_ws.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

    websocket::stream<beast::tcp_stream> m_ws;
    Worker& m_worker;
    std::list<Session*>::iterator m_entry;
    beast::flat_buffer m_buffer;
    rapidjson::StringBuffer m_reply;
    bool m_writing = false;
    bool m_closing = false;
};

void Worker::shutdown()
{
    shuttingDown = true;
    work.reset();
    // Asio runs no handler inside the call that starts an operation, so no session leaves the
    // list during this loop.
    for (Session* session : sessions) {
        session->closeForShutdown();
    }
    context.stop();
}

// Accepts connections on the main thread and deals them out to the workers in turn.
struct Listener
{
    tcp::acceptor acceptor;
    std::deque<Worker>& workers;
    std::size_t next = 0;

    void accept()
    {
        Worker* worker = &workers[next++ % workers.size()];
        acceptor.async_accept(
            worker->context, [this, worker](beast::error_code error, tcp::socket socket) {
                if (!acceptor.is_open()) {
                    return;
                }
                if (error) {
                    // Out of file descriptors, say: give connections a moment to close. The main
                    // thread has nothing else to do but wait for a signal.
                    std::fprintf(stderr, "beast-echo-server: accept failed: %s\n",
                                 error.message().c_str());
                    std::this_thread::sleep_for(acceptRetryDelay);
                } else {
                    net::post(worker->context, [worker, socket = std::move(socket)]() mutable {
                        if (!worker->shuttingDown) {
                            std::make_shared<Session>(std::move(socket), *worker)->start();
                        }
                    });
                }
                accept();
            });
    }
};

struct Options
{
    std::string host = "127.0.0.1";
    unsigned port = 8765;
    unsigned threads = 0; // 0: one per CPU this process may run on
};

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "beast-echo-server: %s (see --help)\n", message.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::printf(
                "Usage: beast-echo-server [--host ADDRESS] [--port N] [--threads N]\n"
                "Answers \"echo\" messages like kem-websocket-server, on Boost.Beast.\n"
                "  --host ADDRESS  address to listen on (default 127.0.0.1)\n"
                "  --port N        port to listen on; 0 picks a free one (default 8765)\n"
                "  --threads N     serving threads, each with its own io_context; 0 is one per\n"
                "                  CPU this process may run on (default 0)\n");
            std::exit(0);
        }
        const bool known = name == "--host" || name == "--port" || name == "--threads";
        if (!known || i + 1 >= argc) {
            usageError(known ? name + " needs a value" : "unexpected argument: " + name);
        }
        const std::string_view value = argv[++i];
        if (name == "--host") {
            options.host = value == "localhost" ? "127.0.0.1" : std::string(value);
            continue;
        }
        const unsigned max = name == "--port" ? 65535 : 1024;
        unsigned number = 0;
        const auto [end, failure] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        if (failure != std::errc() || end != value.data() + value.size() || number > max) {
            usageError(name + " needs a number from 0 to " + std::to_string(max) + ", not \"" +
                       std::string(value) + "\"");
        }
        if (name == "--port") {
            options.port = number;
        } else {
            options.threads = number;
        }
    }
    if (options.threads == 0) {
        cpu_set_t cpus;
        options.threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                              ? static_cast<unsigned>(CPU_COUNT(&cpus))
                              : std::max(1u, std::thread::hardware_concurrency());
    }
    return options;
}

// An acceptor listening on the address and port of options (SO_REUSEADDR set); exits when it
// cannot.
tcp::acceptor listenOn(net::io_context& context, const Options& options)
{
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(options.host, error);
    if (error) {
        usageError("--host needs an IP address, not \"" + options.host + "\"");
    }
    try {
        return tcp::acceptor(context, {address, static_cast<unsigned short>(options.port)});
    } catch (const boost::system::system_error& failure) {
        std::fprintf(stderr, "beast-echo-server: cannot listen on %s:%u: %s\n",
                     options.host.c_str(), options.port, failure.code().message().c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    net::io_context mainContext(1);
    std::deque<Worker> workers(options.threads);
    Listener listener{listenOn(mainContext, options), workers};

    // Set before any thread starts, so that a signal that comes early is not lost.
    net::signal_set signals(mainContext, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
        beast::error_code ignored;
        listener.acceptor.close(ignored);
        for (Worker& worker : workers) {
            net::post(worker.context, [&worker] { worker.shutdown(); });
        }
    });

    std::vector<std::thread> threads;
    for (Worker& worker : workers) {
        threads.emplace_back([&worker] { worker.run(); });
    }
    listener.accept();

    const tcp::endpoint local = listener.acceptor.local_endpoint();
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    std::printf("listening on ws://%s:%u\n", host.c_str(), local.port());
    std::fflush(stdout);

    mainContext.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}
