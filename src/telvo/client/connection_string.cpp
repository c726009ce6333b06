/*
 * Parses server lists into a typed ConnectionString and compares such strings. parse picks a
 * constructor by looking for a slash and counting commas; the constructors that take text run
 * readServerList, which fills _servers and may change _type and _setName. Each non-default
 * constructor ends in finishInit, which settles the CUSTOM type and builds the canonical text, so
 * it has to run after the servers and type are known.
 */
#include "telvo/client/connection_string.h"

#include <algorithm>

#include "telvo/foundation/assert_util.h"

namespace telvo {

ConnectionString::ConnectionString(const HostAndPort& server) : _type(MASTER) {
    _servers.push_back(server);
    finishInit();
}

ConnectionString::ConnectionString(ConnectionType type,
                                   const std::string& text,
                                   const std::string& setName)
    : _type(type), _setName(setName) {
    // Reading comes before the checks because the text can override the type passed in: a leading
    // "$" makes it CUSTOM and a slash makes it SET. The switch therefore tests the type that
    // resulted.
    readServerList(text);
    switch (_type) {
        case MASTER:
            verify(_servers.size() == 1);
            break;
        case PAIR:
            verify(_servers.size() == 2);
            break;
        case SET:
            verify(!_setName.empty());
            verify(_servers.size() >= 1);
            break;
        default:
            verify(_servers.size() > 0);
    }
    finishInit();
}

ConnectionString::ConnectionString(const std::string& text, ConnectionType favoredMultipleType) {
    readServerList(text);
    // _type is still INVALID here if the text had neither a leading "$" nor a slash.
    if (_type == INVALID) {
        if (_servers.size() == 1) {
            _type = MASTER;
        } else {
            _type = favoredMultipleType;
            // The favored type is checked just when it is used, that is for two or more servers.
            verify(_type == SET || _type == SYNC);
        }
    }
    finishInit();
}

ConnectionString ConnectionString::parse(const std::string& text, std::string& errmsg) {
    const size_t slash = text.find('/');
    // "s/a:1,b:2" becomes set "s" with the list "a:1,b:2"; the comma count does not matter for a
    // set.
    if (slash != std::string::npos && slash != 0)
        return ConnectionString(SET, text.substr(slash + 1), text.substr(0, slash));

    const auto commas = std::count(text.begin(), text.end(), ',');
    // A leading "/" names no set, but the server list would read it as an
    // empty set name; a list behind it is therefore malformed user text, not
    // a broken invariant.
    if (commas == 0)
        return ConnectionString(HostAndPort(text));
    // One comma means two servers and so PAIR, two commas mean three servers and so SYNC. With
    // "a,b,c,d" the count is 3 and the text is refused.
    if (commas <= 2 && slash == std::string::npos)
        return ConnectionString(commas == 1 ? PAIR : SYNC, text, "");

    errmsg = "invalid hostname [" + text + "]";
    return ConnectionString();
}

std::string ConnectionString::typeToString(ConnectionType type) {
    switch (type) {
        case INVALID:
            return "invalid";
        case MASTER:
            return "master";
        case PAIR:
            return "pair";
        case SET:
            return "set";
        case SYNC:
            return "sync";
        case CUSTOM:
            return "custom";
    }
    // Reached by a number outside the enumerators; the negated literal is false, so the verify
    // fails.
    verify(!"unknown connection type");
    return "";
}

void ConnectionString::readServerList(std::string text) {
    if (!text.empty() && text[0] == '$')
        _type = CUSTOM;

    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        _setName = text.substr(0, slash);
        text = text.substr(slash + 1);
        if (_type != CUSTOM)
            _type = SET;
    }

    size_t start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos;
         comma = text.find(',', start)) {
        _servers.push_back(HostAndPort(text.substr(start, comma - start)));
        start = comma + 1;
    }
    // The piece after the last comma, or the whole text if there is none, so at least one server
    // is pushed. After a trailing comma start equals the length and substr gives an empty string.
    _servers.push_back(HostAndPort(text.substr(start)));
}

void ConnectionString::finishInit() {
    // Must precede building the text. "$x" arrives from parse as a MASTER with one server and
    // turns into CUSTOM here.
    if (_type == MASTER && !_servers.front().host().empty() && _servers.front().host()[0] == '$')
        _type = CUSTOM;

    _string.clear();
    if (_type == SET)
        _string = _setName + "/";
    for (size_t i = 0; i < _servers.size(); ++i) {
        if (i > 0)
            _string += ",";
        _string += _servers[i].toString();
    }
}

bool ConnectionString::sameLogicalEndpoint(const ConnectionString& other) const {
    // Equal types also make the fixed indexes below valid for both lists.
    if (_type != other._type)
        return false;

    switch (_type) {
        case INVALID:
            return true;
        case MASTER:
            return _servers[0] == other._servers[0];
        case PAIR:
            // If the first servers match, the second ones decide: a swapped match would then need
            // all four to be equal.
            if (_servers[0] == other._servers[0])
                return _servers[1] == other._servers[1];
            return _servers[0] == other._servers[1] && _servers[1] == other._servers[0];
        case SET:
            // Seeds are not compared, so "s/a:1" and "s/b:2" match.
            return _setName == other._setName;
        case SYNC:
            // Equal sizes first, so "a,b,c" does not match a longer list that contains it.
            if (_servers.size() != other._servers.size())
                return false;
            for (const HostAndPort& server : _servers) {
                if (std::find(other._servers.begin(), other._servers.end(), server) ==
                    other._servers.end())
                    return false;
            }
            return true;
        case CUSTOM:
            return _string == other._string;
    }
    verify(!"unknown connection type");
    return false;
}

}  // namespace telvo
