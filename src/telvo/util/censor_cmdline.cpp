#include "telvo/util/censor_cmdline.h"

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

namespace {

// The last name is the dotted name under which the parsed options hold the
// service password; without it the password would be kept, and logged, in
// clear.
constexpr const char* kPasswordOptionNames[] = {
    "sslPEMKeyPassword",
    "ssl.PEMKeyPassword",
    "servicePassword",
    "processManagement.windowsService.servicePassword",
};
constexpr const char kCensoredValue[] = "<password>";

bool isPasswordOptionName(const std::string& name) {
    for (const char* passwordName : kPasswordOptionNames) {
        if (name == passwordName)
            return true;
    }
    return false;
}

// Whether the argument, up to its first '=', is one or two dashes followed
// by a password option's name.
bool namesPasswordOption(const std::string& arg) {
    const std::string name = arg.substr(0, arg.find('='));
    if (name.size() < 2 || name[0] != '-')
        return false;
    return isPasswordOptionName(name.substr(name[1] == '-' ? 2 : 1));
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

        if (element.type() == telvo::String && isPasswordOptionName(dottedName)) {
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
