/*
 * Holds the parts of a script scope that do not depend on the engine: compiling through a cache,
 * the loops that call a function many times, running files, and loading stored functions. Stored
 * functions follow a process-wide version that writes to ".system.js" collections raise; each
 * scope remembers the version it loaded and reloads in loadStored when the two differ. Functions
 * are known by number, where 0 means the compile failed. The helpers at the end look at script
 * text by simple character tests, without parsing it.
 */
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "telvo/bson/bsontypes.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/structure/catalog/stored_functions_notifier.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/scripting/embedded_scripts.h"
#include "telvo/scripting/engine.h"
#include "telvo/util/file.h"
#include "telvo/util/net/message.h"

namespace telvo {

// Starts at 1, so that a new scope (loaded version 0) loads at first use.
std::atomic<long long> Scope::_lastVersion{1};

namespace {

std::atomic<DBClientBase*> storedFunctionsTestClient{nullptr};

// The client set by a test goes first; otherwise all threads share one client that is never
// deleted.
DBClientBase& storedFunctionsClient() {
    if (DBClientBase* client = storedFunctionsTestClient.load())
        return *client;
    // Made once, safely when several threads load for the first time.
    static DBDirectClient* const processClient = new DBDirectClient(DirectPrivilege::kInternal);
    return *processClient;
}

// A write to any ".system.js" collection, whatever it wrote, moves the
// version.
class StoredFunctionsWriteListener final : public WriteListener {
public:
    bool readsWrite(WriteOpType op, const char* ns) const override {
        (void)op;
        // A search for the text anywhere in the name: "test.system.js" matches, and so does a
        // longer name that contains it. An extra match costs no more than a reload.
        return std::strstr(ns, ".system.js") != nullptr;
    }
    bool readsDocumentWritesTo(const char* ns) const override {
        return readsWrite(WriteOpType::kInsert, ns);
    }
    void onWrite(const WriteEvent& write) override {
        if (readsWrite(write.op, write.ns))
            Scope::storedFunctionsChanged();
    }
};

// The value is never the point: initializing this constant at program start is what runs the two
// registrations.
const bool storedFunctionsHandlerRegistered = [] {
    setStoredFunctionsChangedHandler(&Scope::storedFunctionsChanged);
    addObservingWriteListener(new StoredFunctionsWriteListener);
    return true;
}();

// The largest file execFile runs: the largest unsigned 32-bit value less one.
constexpr std::uint64_t kMaxScriptFileLength = std::numeric_limits<std::uint32_t>::max() - 1;

EmbeddedScripts registeredEmbeddedScripts;

}  // namespace

const EmbeddedScripts& embeddedScripts() {
    return registeredEmbeddedScripts;
}

// Replaces a plain object without a lock, so it has to happen before other threads create scopes
// or read the scripts.
void setEmbeddedScripts(const EmbeddedScripts& scripts) {
    registeredEmbeddedScripts = scripts;
}

Scope::Scope() = default;
Scope::~Scope() = default;

// Touches no scope. Each one notices the higher number the next time it calls loadStored.
void Scope::storedFunctionsChanged() {
    _lastVersion.fetch_add(1);
}

long long Scope::lastVersion() {
    return _lastVersion.load();
}

// Returns the client set before, so a caller can put it back; null brings the process's own client
// into use again.
DBClientBase* Scope::setStoredFunctionsClient(DBClientBase* client) {
    return storedFunctionsTestClient.exchange(client);
}

void Scope::setLocalDB(const std::string& dbName) {
    _localDBName = dbName;
}

// The cast drops the fraction, so 2.9 reads as 2.
int Scope::getNumberInt(const char* field) {
    return static_cast<int>(getNumber(field));
}

// The value passes through a double, so beyond 2 to the power of 53 not every integer survives:
// 9007199254740993 reads as 9007199254740992.
long long Scope::getNumberLongLong(const char* field) {
    return static_cast<long long>(getNumber(field));
}

void Scope::append(BSONObjBuilder& builder, const char* fieldName, const char* scopeName) {
    // Hands over ways to read the value instead of values, so that only the reading that fits the
    // type has to be made.
    struct Getters {
        Scope& scope;
        const char* name;
        double number() {
            return scope.getNumber(name);
        }
        std::string text() {
            return scope.getString(name);
        }
        BSONObj object() {
            return scope.getObject(name);
        }
        bool boolean() {
            return scope.getBoolean(name);
        }
        int numberInt() {
            return scope.getNumberInt(name);
        }
        long long numberLong() {
            return scope.getNumberLongLong(name);
        }
    };
    appendOfType(builder, fieldName, type(scopeName), Getters{*this, scopeName});
}


void Scope::installBenchmarkSystem() {
    const EmbeddedScripts& scripts = embeddedScripts();
    // A null benchRun means that no benchmark functions were registered, and then none of the four
    // names is defined.
    if (!scripts.benchRun)
        return;
    injectNative("benchRun", scripts.benchRun);
    injectNative("benchRunSync", scripts.benchRun);
    injectNative("benchStart", scripts.benchStart);
    injectNative("benchFinish", scripts.benchFinish);
}

ScriptingFunction Scope::createFunction(const char* code) {
    if (code[0] == '/' && code[1] == '*') {
        code += 2;
        while (code[0] && code[1]) {
            if (code[0] == '*' && code[1] == '/') {
                code += 2;
                break;
            }
            ++code;
        }
    }
    FunctionCacheMap& cache = functionCache();
    auto found = cache.find(code);
    if (found != cache.end())
        return found->second;
    // Taken before the new entry is added, so the first function gets 1 and 0 stays free to mean
    // failure.
    const ScriptingFunction number = cache.size() + 1;
    ScriptingFunction& entry = cache[code];
    // Stays 0 if the compile throws or fails. The same text then returns 0 from the cache at the
    // next call without being compiled again, so callers have to check for 0 and not rely on an
    // exception.
    entry = 0;
    const ScriptingFunction made = createFunctionImpl(code, number);
    // The map may not move entries, so the reference stays good.
    entry = made;
    return made;
}

int Scope::invoke(const char* code, const BSONObj* args, const BSONObj* recv, int timeoutMs) {
    const ScriptingFunction func = createFunction(code);
    uassert(10207, "compile failed", func != 0);
    return invoke(func, args, recv, timeoutMs, false, false, false);
}

// The run leaves its result in the global "__returnValue", which is read right after it; another
// run in between would replace it. The loops below that read no result pass true where this passes
// false after the time limit.
bool Scope::invokePredicate(ScriptingFunction func, const BSONObj& doc, int timeoutMs) {
    setObject("obj", doc, true);
    setBoolean("fullObject", true);
    invoke(func, nullptr, &doc, timeoutMs, false, false, false);
    return getBoolean("__returnValue");
}

int Scope::invokeWithGlobals(ScriptingFunction func, const char* objectField, const BSONObj& doc,
                             const char* numberField, double number) {
    setObject(objectField, doc, true);
    setNumber(numberField, number);
    return invoke(func, nullptr, nullptr, 0, true);
}

// Calls next before each run and stops at the first run that answers non-zero, passing that value
// on. If next is false at once, nothing runs and the answer is 0.
int Scope::invokeWithEachGlobals(ScriptingFunction func, const char* objectField, const char* numberField,
                                 const GlobalsStep& next) {
    BSONObj doc;
    double number = 0;
    while (next(doc, number)) {
        const int invoked = invokeWithGlobals(func, objectField, doc, numberField, number);
        if (invoked != 0)
            return invoked;
    }
    return 0;
}

std::size_t Scope::invokeOnEach(ScriptingFunction func, const BSONObj* receivers, std::size_t count) {
    // Cleared first, so that a stop asked for in an earlier round does not end this one.
    _stopInvokeOnEach = false;
    std::size_t calls = 0;
    while (calls < count) {
        // Counted before the call is made, so the call that asks to stop is included: a stop
        // during the third of ten receivers returns 3.
        invoke(func, nullptr, &receivers[calls++], 0, true);
        if (_stopInvokeOnEach)
            break;
    }
    return calls;
}

// The function gets two arguments, the key and the list of values. Tuples (1, 10) and (1, 20)
// become 1 and [10, 20]. A group needs at least one tuple, since the key is read from the first
// one before count is looked at, and each tuple needs two fields.
void Scope::invokeOnEachGroup(ScriptingFunction func, const TupleGroup* groups, std::size_t count,
                              const std::function<void(std::size_t)>& afterEach) {
    for (std::size_t i = 0; i < count; ++i) {
        const TupleGroup& group = groups[i];
        BSONObjBuilder args;
        args.append(group.tuples[0].firstElement());
        {
            // The block around this builder closes the array before args.obj() finishes the object
            // that contains it.
            BSONArrayBuilder values(args.subarrayStart("tuples"));
            for (std::size_t t = 0; t < group.count; ++t) {
                BSONObjIterator fields(group.tuples[t]);
                // Steps over the key, which has already been passed as the first argument.
                fields.next();
                values.append(fields.next());
            }
        }
        const BSONObj argsObj = args.obj();
        invoke(func, &argsObj, nullptr, 0);
        afterEach(i);
    }
}

void Scope::execSetup(StringData code, const std::string& name) {
    exec(code, name, false, true, true, 0);
}

void Scope::execSetup(const JSFile& file) {
    execSetup(file.source, file.name);
}

void Scope::execCoreFiles() {
    for (const JSFile* file : embeddedScripts().core)
        if (file)
            execSetup(*file);
}

bool Scope::execFile(const std::string& filename, bool printResult, bool reportError, int timeoutMs) {
    namespace fs = boost::filesystem;
    const fs::path path(filename);
    boost::system::error_code statusError;
    // The form with an error code does not throw, so an unreadable path is reported like a missing
    // one.
    const fs::file_status status = fs::status(path, statusError);
    if (statusError || status.type() == fs::file_not_found) {
        log() << "file [" << filename << "] doesn't exist";
        return false;
    }
    if (fs::is_directory(status)) {
        bool hadEntries = false;
        boost::system::error_code listError;
        for (fs::directory_iterator it(path, listError), end; !listError && it != end; it.increment(listError)) {
            hadEntries = true;
            const std::string entry = it->path().string();
            if (!StringData(entry).endsWith(".js"))
                continue;
            // Goes through this same method, so a directory whose name ends in ".js" is run as
            // well. The first failure ends the listing, and the order of entries is up to the file
            // system.
            if (!execFile(entry, printResult, reportError, timeoutMs))
                return false;
        }
        if (!hadEntries) {
            log() << "directory [" << filename << "] doesn't have any *.js files";
            return false;
        }
        return true;
    }

    File file;
    file.open(filename.c_str(), true);
    if (!file.is_open() || file.bad())
        return false;
    const std::uint64_t length = file.len();
    if (length > kMaxScriptFileLength) {
        warning() << "attempted to execute javascript file larger than 2GB";
        return false;
    }
    // The extra zero byte lets the test for "#!" read two characters of a short or empty file's
    // buffer safely within bounds only when length is at least 1, and gives strchr an end to stop
    // at.
    std::vector<char> buffer(length + 1, '\0');
    if (length > 0)
        file.read(0, buffer.data(), static_cast<unsigned>(length));
    const char* code = buffer.data();
    if (buffer[0] == '#' && buffer[1] == '!') {
        // Continues at the line break and not after it, so the script's line numbers still match
        // the file: "#!x\nf()" runs as "\nf()". A file that is only such a line has nothing to run
        // and counts as success.
        code = std::strchr(code, '\n');
        if (!code)
            return true;
    }
    return exec(StringData(code, buffer.data() + length - code), filename, printResult, reportError, false,
                timeoutMs);
}

void Scope::loadStored(bool ignoreNotConnected) {
    if (_localDBName.empty()) {
        if (ignoreNotConnected)
            return;
        uassertFailed(10208, "need to have locallyConnected already");
    }
    // Read before the query. A write that arrives during the load raises the shared version past
    // this one, so the next use loads again instead of missing the change.
    const long long version = _lastVersion.load();
    if (_loadedVersion == version)
        return;

    const std::string ns = _localDBName + ".system.js";
    std::unique_ptr<DBClientCursor> cursor =
        storedFunctionsClient().query(ns, Query(), 0, 0, nullptr, QueryOption_SlaveOk);
    massert(16669, "unable to get db client cursor from query", cursor.get());

    // The names found in this load, set against _storedNames, which holds those of earlier loads
    // too; the difference is what has been removed from the collection.
    std::set<std::string> defined;
    while (cursor->more()) {
        const BSONObj stored = cursor->nextSafe();
        const BSONElement name = stored.getField("_id");
        // A malformed document ends the whole load, while a value that the engine refuses below is
        // logged and skipped, so one broken function does not keep the others out.
        uassert(10209, "name has to be a string: " + name.toString(), name.type() == String);
        const BSONElement value = stored.getField("value");
        uassert(10210, "value has to be set", !value.eoo());
        try {
            setElement(name.valuestr(), value);
        } catch (const DBException& e) {
            log() << "unable to load stored JavaScript function " << name.valuestr() << "(): " << e.what();
            continue;
        }
        defined.insert(name.valuestr());
        _storedNames.insert(name.valuestr());
    }

    // With f and g loaded earlier and only f found now, g is deleted from the scope. A function
    // that could not be set this time is missing from defined too, so its older definition goes as
    // well.
    for (auto it = _storedNames.begin(); it != _storedNames.end();) {
        if (defined.count(*it)) {
            ++it;
            continue;
        }
        // Copied because erase destroys the string that the iterator points to.
        const std::string gone = *it;
        it = _storedNames.erase(it);
        execSetup("delete " + gone, "clean up scope");
    }
    // Counted as loaded only once the whole load went through: a load that
    // failed part-way is tried again at the next use.
    _loadedVersion = version;
}

bool Scope::isLastReturnNativeFunction() const {
    return _lastRetIsNativeCode;
}

FunctionCacheMap& Scope::functionCache() {
    return _cachedFunctions;
}

void Scope::validateObjectIdString(const std::string& str) {
    uassert(10448, "invalid object id: length", str.size() == 24);
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    for (char c : str)
        uassert(10430, "invalid object id: not hex", std::isxdigit(static_cast<unsigned char>(c)));
}

unsigned ScriptEngine::getCurrentOpId() {
    massert(13474, "no _getCurrentOpIdCallback", _getCurrentOpIdCallback);
    return _getCurrentOpIdCallback();
}

void ScriptEngine::runConnectCallback(DBClientWithCommands& conn) {
    if (_connectCallback)
        _connectCallback(conn);
}

// The shorter of the two limits wins, and 0 means no limit on either side: 500 asked with 200 left
// gives 200, 0 asked with 200 left gives 200, and 500 asked with 0 left gives 500. A negative
// timeout counts as 0.
std::uint64_t ScriptEngine::effectiveTimeLimit(int timeoutMs) {
    const std::uint64_t asked = timeoutMs > 0 ? static_cast<std::uint64_t>(timeoutMs) : 0;
    const std::uint64_t left = _operationTimeLeftCallback ? _operationTimeLeftCallback() : 0;
    if (left == 0)
        return asked;
    return asked == 0 ? left : std::min(asked, left);
}

const char* jsSkipWhiteSpace(const char* raw) {
    while (raw[0]) {
        while (std::isspace(static_cast<unsigned char>(*raw)))
            ++raw;
        if (raw[0] != '/' || raw[1] != '/')
            break;
        while (raw[0] && raw[0] != '\n')
            ++raw;
    }
    return raw;
}

// Judges only the first "return" in the text. It must stand at the start or after white space and
// must not run on into a letter or digit, so "return x" and "return;" count and "returned" does
// not.
bool hasJSReturn(const std::string& code) {
    const std::size_t at = code.find("return");
    if (at == std::string::npos)
        return false;
    int doubleQuotes = 0;
    int singleQuotes = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (code[i] == '"')
            ++doubleQuotes;
        else if (code[i] == '\'')
            ++singleQuotes;
    }
    // An odd number of either quote before the word is taken to mean that it stands inside a
    // string, as in "'return'".
    if (doubleQuotes % 2 || singleQuotes % 2)
        return false;
    if (at != 0 && !std::isspace(static_cast<unsigned char>(code[at - 1])))
        return false;
    const unsigned char after = at + 6 < code.size() ? code[at + 6] : 0;
    return !std::isalpha(after) && !std::isdigit(after);
}

bool isFunctionDefinition(StringData code) {
    // The size test comes first so that code[8] exists. "function(" and "function f" pass, while
    // "functional()" and text with leading white space do not.
    return code.size() > 8 && code.startsWith("function") && (code[8] == ' ' || code[8] == '(');
}

}  // namespace telvo
