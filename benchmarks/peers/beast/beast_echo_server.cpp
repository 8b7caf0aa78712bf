// beast-echo-server: the example server's "echo" service on Boost.Beast, the peer that the scaling
// benchmark compares kem-websocket-server with. It answers every text message the way the example
// server does:
//   {"type":"echo","uuid":"<non-empty>","data":<any>}
//       -> {"data":<data>,"type":"echo","typeId":1,"uuid":"<uuid>"}
//   anything else
//       -> {"data":{"errorClass":C,"errorMessage":"<reason>","uuid":"<client uuid>"},
//           "type":"error","typeId":-1,"uuid":"{<fresh random uuid>}"}
// Every message is parsed (RapidJSON's DOM) and every reply is written anew by RapidJSON's writer:
// the members and values of the example server's reply, in RapidJSON's own form. Objects keep
// their members in the order they came, a repeated one as often as it came, so that a reader
// which keeps the last, as the example server and JSON.parse do, reads the same members.
// A binary message closes its connection with 1003, a message larger than 1 MiB with 1009, text
// that is not UTF-8 with 1007.
// Where it differs, on what the load never sends: the reasons given for invalid JSON are
// RapidJSON's words; a string escape that leaves a surrogate unpaired is invalid JSON here, while
// the example server keeps it; and "echo" is the only kind it serves.
//
// Threads: one io_context per serving thread, each run by its own thread, so a connection's
// handlers all run on one thread and need neither strand nor lock. The main thread accepts and
// hands each new connection to the next serving thread in turn, as the example server's listening
// thread hands its connections to its workers. Each connection reads a message, writes its reply
// and reads the next, Beast's own pattern; sockets keep the options the kernel gives them, Nagle's
// algorithm included, as the example server's do.
//
//   beast-echo-server [--host ADDRESS] [--port N] [--threads N]
// Prints "listening on ws://HOST:PORT" once it listens; SIGTERM or SIGINT closes every connection
// with 1001, waits up to 2 s for the closing handshakes and exits 0.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr std::size_t maxMessageBytes = 1024 * 1024;
// How long clients get to answer the closing handshake at shutdown before they are cut off.
constexpr auto shutdownGrace = std::chrono::seconds(2);
// How long to wait before accepting again after accept() failed, e.g. out of file descriptors.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// The example server's parser refuses documents nested deeper than this: the outermost object
// or array and what it holds, 1024 levels in all.
constexpr int maxNesting = 1024;

// Error classes, the same numbers as the example server's.
constexpr int rejectedMessage = 1;
constexpr int invalidJson = 2;

// ---------------------------------------------------------------------------------------------
// The reply to one text message.

using JsonValue = rapidjson::Value;
using ReplyBuffer = rapidjson::StringBuffer;
using ReplyWriter = rapidjson::Writer<ReplyBuffer>;

// The JSON state of one serving thread, reused for every message so that a small message costs
// no allocation: the document and the memory of its values, the writer and the uuid generator.
// Not thread-safe.
class JsonScratch
{
public:
    JsonScratch()
        : m_pool(m_buffer, sizeof m_buffer)
        , m_document(&m_pool)
    {}
    JsonScratch(const JsonScratch&) = delete;
    JsonScratch& operator=(const JsonScratch&) = delete;

    // Parses \a text; the document stays valid until the next call.
    rapidjson::Document& parse(std::string_view text)
    {
        m_document.SetNull();
        m_pool.Clear();
        // Full precision: numbers read as the example server reads them, to the nearest double.
        // Iterative: a message of a million '[' must not take a million stack frames.
        m_document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(
            text.data(), text.size());
        return m_document;
    }

    // The writer, emptied and set to write into \a out, which it clears first.
    ReplyWriter& writerInto(ReplyBuffer& out)
    {
        out.Clear();
        m_writer.Reset(out);
        return m_writer;
    }

    boost::uuids::random_generator_mt19937& uuids() { return m_uuids; }

private:
    char m_buffer[16 * 1024];
    rapidjson::MemoryPoolAllocator<> m_pool;
    rapidjson::Document m_document;
    ReplyWriter m_writer;
    boost::uuids::random_generator_mt19937 m_uuids;
};

// Whether \a value nests at most \a levels deep, itself included. Gives up as soon as it goes
// deeper, so that its own recursion stays within maxNesting + 1 calls.
bool nestsWithin(const JsonValue& value, int levels)
{
    if (!value.IsObject() && !value.IsArray()) {
        return true;
    }
    if (levels == 0) {
        return false;
    }
    if (value.IsObject()) {
        for (const JsonValue::Member& member : value.GetObject()) {
            if (!nestsWithin(member.value, levels - 1)) {
                return false;
            }
        }
        return true;
    }
    for (const JsonValue& element : value.GetArray()) {
        if (!nestsWithin(element, levels - 1)) {
            return false;
        }
    }
    return true;
}

std::string_view stringOf(const JsonValue& value)
{
    return {value.GetString(), value.GetStringLength()};
}

// The last member called \a name of \a object, as the example server keeps the last of repeated
// members; nullptr when there is none.
const JsonValue* lastMember(const JsonValue& object, std::string_view name)
{
    const JsonValue* found = nullptr;
    for (const JsonValue::Member& member : object.GetObject()) {
        if (stringOf(member.name) == name) {
            found = &member.value;
        }
    }
    return found;
}

void writeString(ReplyWriter& writer, std::string_view text)
{
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void errorReply(ReplyWriter& writer, JsonScratch& scratch, int errorClass,
                std::string_view clientUuid, std::string_view reason)
{
    const std::string uuid = '{' + boost::uuids::to_string(scratch.uuids()()) + '}';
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
    writer.Key("type");
    writer.String("error");
    writer.Key("typeId");
    writer.Int(-1);
    writer.Key("uuid");
    writeString(writer, uuid);
    writer.EndObject();
}

// Writes the reply to \a text into \a out, which it clears first.
void answer(std::string_view text, JsonScratch& scratch, ReplyBuffer& out)
{
    ReplyWriter& writer = scratch.writerInto(out);
    const rapidjson::Document& message = scratch.parse(text);
    if (message.HasParseError()) {
        std::string reason = "Invalid JSON: ";
        reason += rapidjson::GetParseError_En(message.GetParseError());
        if (reason.back() == '.') {
            reason.pop_back();
        }
        reason += " at offset ";
        reason += std::to_string(message.GetErrorOffset());
        errorReply(writer, scratch, invalidJson, {}, reason);
        return;
    }
    // Like the example server: a document is an object or an array; an array has no members, so
    // no uuid; a member of the wrong kind counts as missing.
    if (!message.IsObject() && !message.IsArray()) {
        errorReply(writer, scratch, invalidJson, {},
                   "Invalid JSON: the document is neither an object nor an array");
        return;
    }
    // Checked before anything is written, so that writing, which recurses, stays within bounds.
    if (!nestsWithin(message, maxNesting)) {
        errorReply(writer, scratch, invalidJson, {}, "Invalid JSON: too deeply nested document");
        return;
    }
    const JsonValue* uuid = message.IsObject() ? lastMember(message, "uuid") : nullptr;
    if (uuid == nullptr || !uuid->IsString() || uuid->GetStringLength() == 0) {
        errorReply(writer, scratch, rejectedMessage, {}, "Got message without uuid");
        return;
    }
    const JsonValue* type = lastMember(message, "type");
    if (type == nullptr || !type->IsString() || type->GetStringLength() == 0) {
        errorReply(writer, scratch, rejectedMessage, stringOf(*uuid), "Message has no type");
        return;
    }
    if (stringOf(*type) != "echo") {
        errorReply(writer, scratch, rejectedMessage, stringOf(*uuid), "Invalid type");
        return;
    }
    const JsonValue* data = lastMember(message, "data");
    if (data == nullptr) {
        errorReply(writer, scratch, rejectedMessage, stringOf(*uuid), "Has invalid data part");
        return;
    }
    writer.StartObject();
    writer.Key("data");
    data->Accept(writer);
    writer.Key("type");
    writer.String("echo");
    writer.Key("typeId");
    writer.Int(1);
    writer.Key("uuid");
    writeString(writer, stringOf(*uuid));
    writer.EndObject();
}

// ---------------------------------------------------------------------------------------------
// The server.

class Session;

// One serving thread: its io_context, the connections it serves and their shared parse state.
// Everything but post()ing to the io_context happens on the worker's own thread.
class Worker
{
public:
    Worker()
        : m_context(1)
        , m_work(net::make_work_guard(m_context))
        , m_graceTimer(m_context)
    {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Handlers still queued (after the grace ran out) hold sessions, which the io_context's
    // destructor destroys after the grace timer has gone.
    ~Worker() { m_destroying = true; }

    net::io_context& context() { return m_context; }
    JsonScratch& scratch() { return m_scratch; }
    bool shuttingDown() const { return m_shuttingDown; }

    void run() { m_context.run(); }

    std::list<Session*>::iterator add(Session* session)
    {
        return m_sessions.insert(m_sessions.end(), session);
    }
    void remove(std::list<Session*>::iterator at)
    {
        m_sessions.erase(at);
        if (m_shuttingDown && m_sessions.empty() && !m_destroying) {
            m_graceTimer.cancel();
        }
    }

    // Closes every connection with 1001; run() returns once all are gone or the grace ran out.
    void shutdown();

private:
    // Destroyed in reverse order: the io_context, and with it any handler still holding a
    // session, goes before the list the sessions take themselves out of.
    std::list<Session*> m_sessions;
    JsonScratch m_scratch;
    net::io_context m_context;
    net::executor_work_guard<net::io_context::executor_type> m_work;
    net::steady_timer m_graceTimer;
    bool m_shuttingDown = false;
    bool m_destroying = false;
};

// One connection: handshake, then read a message, write its reply, read the next. Kept alive by
// the operation in flight; lives on its worker's thread.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket&& socket, Worker& worker)
        : m_ws(std::move(socket))
        , m_worker(worker)
    {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ~Session()
    {
        if (m_registered) {
            m_worker.remove(m_entry);
        }
    }

    // Starts the handshake on the worker's thread.
    void start()
    {
        net::dispatch(m_ws.get_executor(),
                      beast::bind_front_handler(&Session::onStart, shared_from_this()));
    }

    // Closes with 1001 (going away) once no write is in flight.
    void closeForShutdown()
    {
        if (m_closing) {
            return;
        }
        m_closing = true;
        if (!m_open) {
            // Still in the handshake: there is no WebSocket to close yet.
            beast::get_lowest_layer(m_ws).close();
        } else if (!m_writing) {
            closeWith(websocket::close_code::going_away);
        }
    }

private:
    void onStart()
    {
        m_entry = m_worker.add(this);
        m_registered = true;
        if (m_worker.shuttingDown()) {
            m_closing = true;
            beast::get_lowest_layer(m_ws).close();
            return;
        }
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(maxMessageBytes);
        m_ws.async_accept(beast::bind_front_handler(&Session::onAccept, shared_from_this()));
    }

    void onAccept(beast::error_code error)
    {
        if (error) {
            return;
        }
        m_open = true;
        if (m_closing) {
            closeWith(websocket::close_code::going_away);
            return;
        }
        read();
    }

    void read()
    {
        m_ws.async_read(m_buffer, beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code error, std::size_t)
    {
        if (error) {
            // Closed by the client, by a protocol error (Beast has sent the close frame) or by a
            // close of ours that is under way; nothing more to do here in any case.
            return;
        }
        if (!m_ws.got_text()) {
            closeWith(websocket::close_code::unknown_data);
            return;
        }
        const auto bytes = m_buffer.data();
        answer({static_cast<const char*>(bytes.data()), bytes.size()}, m_worker.scratch(), m_reply);
        m_buffer.consume(m_buffer.size());
        m_writing = true;
        m_ws.text(true);
        m_ws.async_write(net::buffer(m_reply.GetString(), m_reply.GetSize()),
                         beast::bind_front_handler(&Session::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code error, std::size_t)
    {
        m_writing = false;
        if (error) {
            return;
        }
        if (m_closing) {
            closeWith(websocket::close_code::going_away);
            return;
        }
        read();
    }

    void closeWith(websocket::close_code code)
    {
        m_closing = true;
        m_ws.async_close(code, [self = shared_from_this()](beast::error_code) {});
    }

    websocket::stream<beast::tcp_stream> m_ws;
    Worker& m_worker;
    beast::flat_buffer m_buffer;
    ReplyBuffer m_reply;
    std::list<Session*>::iterator m_entry;
    bool m_registered = false;
    bool m_open = false;
    bool m_writing = false;
    bool m_closing = false;
};

void Worker::shutdown()
{
    m_shuttingDown = true;
    m_work.reset();
    if (m_sessions.empty()) {
        return;
    }
    m_graceTimer.expires_after(shutdownGrace);
    m_graceTimer.async_wait([this](beast::error_code error) {
        if (!error) {
            m_context.stop();
        }
    });
    // Closing may end a session at once (and so change the list); close copies.
    const std::vector<Session*> sessions(m_sessions.begin(), m_sessions.end());
    for (Session* session : sessions) {
        session->closeForShutdown();
    }
}

// Accepts connections on the main thread and deals them out to the workers in turn.
class Listener
{
public:
    Listener(net::io_context& context, std::vector<std::unique_ptr<Worker>>& workers)
        : m_acceptor(context)
        , m_retryTimer(context)
        , m_workers(workers)
    {}

    // Binds and listens; false with \a error set when that fails.
    bool listen(const tcp::endpoint& endpoint, beast::error_code& error)
    {
        m_acceptor.open(endpoint.protocol(), error);
        if (!error) {
            m_acceptor.set_option(net::socket_base::reuse_address(true), error);
        }
        if (!error) {
            m_acceptor.bind(endpoint, error);
        }
        if (!error) {
            m_acceptor.listen(net::socket_base::max_listen_connections, error);
        }
        return !error;
    }

    tcp::endpoint localEndpoint() const { return m_acceptor.local_endpoint(); }

    void accept()
    {
        Worker& next = *m_workers[m_next];
        m_next = (m_next + 1) % m_workers.size();
        m_acceptor.async_accept(
            next.context(), [this, &next](beast::error_code error, tcp::socket socket) {
                if (error == net::error::operation_aborted || !m_acceptor.is_open()) {
                    return;
                }
                if (error) {
                    std::fprintf(stderr, "beast-echo-server: accept failed: %s\n",
                                 error.message().c_str());
                    m_retryTimer.expires_after(acceptRetryDelay);
                    m_retryTimer.async_wait([this](beast::error_code timerError) {
                        if (!timerError && m_acceptor.is_open()) {
                            accept();
                        }
                    });
                    return;
                }
                std::make_shared<Session>(std::move(socket), next)->start();
                accept();
            });
    }

    void close()
    {
        beast::error_code ignored;
        m_acceptor.close(ignored);
        m_retryTimer.cancel();
    }

private:
    tcp::acceptor m_acceptor;
    net::steady_timer m_retryTimer;
    std::vector<std::unique_ptr<Worker>>& m_workers;
    std::size_t m_next = 0;
};

struct Options
{
    std::string host = "127.0.0.1";
    unsigned short port = 8765;
    unsigned threads = 0;
};

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "beast-echo-server: %s (see --help)\n", message.c_str());
    std::exit(2);
}

bool parseNumber(std::string_view text, unsigned long max, unsigned long& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && value <= max;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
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
        if (name != "--host" && name != "--port" && name != "--threads") {
            usageError("unexpected argument: " + std::string(name));
        }
        if (i + 1 >= argc) {
            usageError(std::string(name) + " needs a value");
        }
        const std::string_view value = argv[++i];
        unsigned long number = 0;
        if (name == "--host") {
            options.host = value == "localhost" ? "127.0.0.1" : std::string(value);
        } else if (name == "--port") {
            if (!parseNumber(value, 65535, number)) {
                usageError("--port needs a number from 0 to 65535, not \"" + std::string(value) +
                           "\"");
            }
            options.port = static_cast<unsigned short>(number);
        } else {
            if (!parseNumber(value, 1024, number)) {
                usageError("--threads needs a number from 0 to 1024, not \"" + std::string(value) +
                           "\"");
            }
            options.threads = static_cast<unsigned>(number);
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

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(options.host, error);
    if (error) {
        usageError("--host needs an IP address, not \"" + options.host + "\"");
    }

    net::io_context mainContext(1);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned i = 0; i < options.threads; ++i) {
        workers.push_back(std::make_unique<Worker>());
    }
    Listener listener(mainContext, workers);
    if (!listener.listen({address, options.port}, error)) {
        std::fprintf(stderr, "beast-echo-server: cannot listen on %s:%u: %s\n",
                     options.host.c_str(), options.port, error.message().c_str());
        return 1;
    }

    // Set before any thread starts, so that a signal that comes early is not lost.
    net::signal_set signals(mainContext, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code signalError, int) {
        if (signalError) {
            return;
        }
        listener.close();
        for (auto& worker : workers) {
            net::post(worker->context(), [w = worker.get()] { w->shutdown(); });
        }
    });

    std::vector<std::thread> threads;
    for (auto& worker : workers) {
        threads.emplace_back([w = worker.get()] { w->run(); });
    }
    listener.accept();

    const tcp::endpoint local = listener.localEndpoint();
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
