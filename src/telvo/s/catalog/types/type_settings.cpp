/*
 * Reads, checks and writes a settings document whose meaning depends on its key. parseBSON fills
 * the flagged fields by type alone and does not look at which key it has. isValid then picks the
 * rules by the key, and toBSON writes whatever is set, valid or not. A caller that needs a usable
 * setting has to call isValid after a successful parseBSON.
 */
#include "telvo/s/catalog/types/type_settings.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

using catalog_type::appendIfSet;
using catalog_type::fail;
using catalog_type::readField;

const std::string SettingsType::ConfigNS = "config.settings";

const BSONField<std::string> SettingsType::key("_id");
// The stored name is "value", and the messages in isValid take it from here, so renaming it
// changes both the document format and the error text.
const BSONField<int> SettingsType::chunksize("value");
const BSONField<bool> SettingsType::balancerStopped("stopped");
const BSONField<BSONObj> SettingsType::balancerActiveWindow("activeWindow");
const BSONField<bool> SettingsType::shortBalancerSleep("_nosleep");
const BSONField<bool> SettingsType::secondaryThrottle("_secondaryThrottle");

namespace {

// A String element that reads as hh:mm; a missing element or another type
// does not.
bool isTimeOfDay(const BSONElement& element) {
    // Anything but a String becomes empty text, so start: 23 fails in the same way as a missing
    // start.
    const std::string text = element.type() == String ? element.str() : std::string();
    localDateTime time;
    // Only whether the text parses matters; the parsed time is dropped. '6:00' passes and '25:00'
    // does not.
    return !text.empty() && parseHoursMinutes(text, &time);
}

}  // namespace

bool SettingsType::parseBSON(const BSONObj& source, std::string* errMsg) {
    // Without this, a read that stops early would leave later fields holding an earlier document's
    // values.
    clear();
    return readField(source, key, &_key, errMsg) && readField(source, chunksize, &_chunksize, errMsg) &&
        readField(source, balancerStopped, &_balancerStopped, errMsg) &&
        readField(source, balancerActiveWindow, &_balancerActiveWindow, errMsg) &&
        readField(source, shortBalancerSleep, &_shortBalancerSleep, errMsg) &&
        readField(source, secondaryThrottle, &_secondaryThrottle, errMsg);
}

bool SettingsType::isValid(std::string* errMsg) const {
    if (!catalog_type::allSet({catalog_type::required(key, _key)}, errMsg))
        return false;
    if (_key.value == "chunksize") {
        if (!_chunksize.isSet)
            return fail(errMsg, "chunksize must be specified in " + chunksize.name() + " field for chunksize setting");
        if (_chunksize.value <= 0)
            return fail(errMsg, "chunksize specified in " + chunksize.name() + " field must be greater than zero");
        // The balancer fields are not looked at for this key, so a stray one does not make the
        // setting invalid.
        return true;
    }
    if (_key.value == "balancer") {
        const BSONObj& window = _balancerActiveWindow.value;
        // The window's flag is not consulted: an absent window and {} both pass. Start and stop
        // are not compared, which lets 23:00 to 6:00 run over midnight.
        if (window.isEmpty() || (isTimeOfDay(window.getField("start")) && isTimeOfDay(window.getField("stop"))))
            return true;
        return fail(errMsg, balancerActiveWindow.name() + " format is { start: \"hh:mm\" , stop: \"hh:mm\" }");
    }
    return fail(errMsg, "unsupported key in  " + key.name() + " field");
}

BSONObj SettingsType::toBSON() const {
    BSONObjBuilder builder;
    appendIfSet(builder, key, _key);
    appendIfSet(builder, chunksize, _chunksize);
    appendIfSet(builder, balancerStopped, _balancerStopped);
    appendIfSet(builder, balancerActiveWindow, _balancerActiveWindow);
    appendIfSet(builder, shortBalancerSleep, _shortBalancerSleep);
    appendIfSet(builder, secondaryThrottle, _secondaryThrottle);
    return builder.obj();
}

}  // namespace telvo
