#include "telvo/scripting/bench_run_settings.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclientinterface.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

[[noreturn]] void refuseBenchRunSetting(const std::string& reason) {
    uassertFailed(ErrorCode::BadValue, reason);
}

// The pattern key's compiled expression, or null when the key is absent.
std::shared_ptr<pcrecpp::RE> benchRunPatternFrom(const BSONObj& config, const char* key) {
    const BSONElement element = config.getField(key);
    if (element.eoo())
        return nullptr;
    return std::make_shared<pcrecpp::RE>(element.regex(), regexOptionsFromFlags(element.regexFlags()));
}

// Every operation's delay is slept as an unsigned wait; a negative one would
// block its worker for ever.
void refuseNegativeDelays(const BSONObj& ops) {
    BSONObjIterator it(ops);
    while (it.hasMore()) {
        const BSONElement op = it.next();
        if (!op.isABSONObj())
            continue;
        const BSONElement delay = op.embeddedObject().getField("delay");
        if (delay.type() == NumberInt && delay.numberInt() < 0)
            refuseBenchRunSetting("benchRun op " + std::string(op.fieldName()) +
                                  " has a negative delay: " + std::to_string(delay.numberInt()));
    }
}

}  // namespace

BenchRunSettings::BenchRunSettings() {
    setDefaults();
}

void BenchRunSettings::setDefaults() {
    host = "localhost";
    db = "test";
    username.clear();
    password.clear();
    parallel = 1;
    seconds = 1.0;
    hideResults = true;
    handleErrors = false;
    hideErrors = false;
    trapPattern.reset();
    noTrapPattern.reset();
    watchPattern.reset();
    noWatchPattern.reset();
    ops = BSONObj();
    throwGLE = false;
    breakOnTrap = true;
}

void BenchRunSettings::parseFrom(const BSONObj& config) {
    setDefaults();
    for (auto [key, field] : {std::pair{"host", &host}, {"db", &db}, {"username", &username}, {"password", &password}}) {
        const BSONElement element = config.getField(key);
        if (element.type() == String)
            *field = element.str();
    }
    if (const BSONElement element = config.getField("parallel"); element.isNumber())
        parallel = element.numberInt();
    if (const BSONElement element = config.getField("seconds"); element.isNumber())
        seconds = element.numberDouble();
    for (auto [key, field] : {std::pair{"hideResults", &hideResults}, {"handleErrors", &handleErrors},
                              {"hideErrors", &hideErrors}, {"throwGLE", &throwGLE}, {"breakOnTrap", &breakOnTrap}}) {
        const BSONElement element = config.getField(key);
        if (!element.eoo())
            *field = element.trueValue();
    }
    uassert(16164, "loopCommands config not supported", !config.hasFieldNamed("loopCommands"));
    trapPattern = benchRunPatternFrom(config, "trapPattern");
    noTrapPattern = benchRunPatternFrom(config, "noTrapPattern");
    watchPattern = benchRunPatternFrom(config, "watchPattern");
    noWatchPattern = benchRunPatternFrom(config, "noWatchPattern");
    ops = config.getField("ops").Obj().getOwned();

    if (parallel < 0)
        refuseBenchRunSetting("benchRun parallel must not be negative: " + std::to_string(parallel));
    if (!(seconds >= 0))
        refuseBenchRunSetting("benchRun seconds must not be negative: " + std::to_string(seconds));
    refuseNegativeDelays(ops);
}

std::unique_ptr<BenchRunSettings> BenchRunSettings::create(const BSONObj& config) {
    auto settings = std::make_unique<BenchRunSettings>();
    settings->parseFrom(config);
    return settings;
}

std::unique_ptr<DBClientBase> BenchRunSettings::openConnection() const {
    std::string errmsg;
    const ConnectionString connectionString = ConnectionString::parse(host, errmsg);
    uassert(16157, errmsg, connectionString.isValid());
    std::unique_ptr<DBClientBase> connection = connectionString.connect(errmsg);
    uassert(16158, errmsg, connection != nullptr);
    return connection;
}

pcrecpp::RE_Options regexOptionsFromFlags(const char* flags) {
    pcrecpp::RE_Options options;
    options.set_utf8(true);
    for (const char* flag = flags; *flag; ++flag) {
        switch (*flag) {
            case 'i':
                options.set_caseless(true);
                break;
            case 'm':
                options.set_multiline(true);
                break;
            case 'x':
                options.set_extended(true);
                break;
            default:
                break;
        }
    }
    return options;
}

}  // namespace telvo
