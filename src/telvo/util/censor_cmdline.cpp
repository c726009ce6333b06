#include "telvo/util/censor_cmdline.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

namespace {

// Every password option by its command-line name and by the dotted name
// under which the parsed options hold it (the client's and the server's SSL
// key passwords, the cluster key password and the service password); a name
// missing here would leave that password kept, and logged, in clear.
constexpr const char* kPasswordOptionNames[] = {
    "sslPEMKeyPassword",
    "ssl.PEMKeyPassword",
    "net.ssl.PEMKeyPassword",
    "sslClusterPassword",
    "net.ssl.clusterPassword",
    "servicePassword",
    "processManagement.windowsService.servicePassword",
};
constexpr const char kCensoredValue[] = "<password>";

// Whether the argument, up to its first '=', is one or two dashes followed
// by a password option's name.
bool namesPasswordOption(const std::string& arg) {
    return isPasswordSwitch(arg.substr(0, arg.find('=')).c_str());
}

// Array elements carry their array's own dotted name.
void censorElements(const BSONObj& params,
                    const std::string& path,
                    bool isArray,
                    BSONObjBuilder* result) {
    BSONObjIterator it(params);
    while (it.hasMore()) {
        BSONElement element = it.next();
        std::string dottedName = path;
        if (!isArray)
            dottedName = path.empty() ? element.fieldName() : path + "." + element.fieldName();

        if (element.type() == telvo::String && isPasswordOptionName(dottedName.c_str())) {
            result->append(element.fieldName(), kCensoredValue);
        } else if (element.type() == telvo::Object || element.type() == telvo::Array) {
            const bool nestedIsArray = element.type() == telvo::Array;
            BSONObjBuilder nested(nestedIsArray ? result->subarrayStart(element.fieldName())
                                                : result->subobjStart(element.fieldName()));
            censorElements(element.embeddedObject(), dottedName, nestedIsArray, &nested);
            nested.done();
        } else {
            result->append(element);
        }
    }
}

}  // namespace

bool isPasswordOptionName(const char* name) {
    for (const char* passwordName : kPasswordOptionNames) {
        if (std::strcmp(name, passwordName) == 0)
            return true;
    }
    return false;
}

bool isPasswordSwitch(const char* arg) {
    if (arg[0] != '-')
        return false;
    return isPasswordOptionName(arg + (arg[1] == '-' ? 2 : 1));
}

void censorArgvArray(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        char* equals = std::strchr(arg, '=');
        if (equals)
            *equals = '\0';
        const bool isPassword = isPasswordSwitch(arg);
        if (equals)
            *equals = '=';
        if (!isPassword)
            continue;
        if (equals) {
            std::memset(equals + 1, 'x', std::strlen(equals + 1));
        } else if (i + 1 < argc && argv[i + 1][0] != '\0') {
            ++i;
            std::memset(argv[i], 'x', std::strlen(argv[i]));
        }
    }
}

void censorArgv(std::vector<std::string>* args) {
    for (std::size_t i = 0; i < args->size(); ++i) {
        std::string& arg = (*args)[i];
        if (!namesPasswordOption(arg))
            continue;
        const std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            arg = arg.substr(0, equals) + "=" + kCensoredValue;
        } else if (i + 1 < args->size()) {
            (*args)[i + 1] = kCensoredValue;
        }
    }
}

void censorBSONObj(BSONObj* params) {
    BSONObjBuilder builder;
    censorElements(*params, "", false, &builder);
    *params = builder.obj();
}

}  // namespace telvo
