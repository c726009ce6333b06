#include "telvo/util/options/server_parameters.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/options/server_options.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

template <typename T>
BSONObj one(const T& value) {
    BSONObjBuilder b;
    b.append("v", value);
    return b.obj();
}

TEST(ServerParametersTest, DuplicateNameAborts) {
    ServerParameterSet set;
    bool first = false;
    bool second = false;
    ExportedServerParameter<bool> a(&set, "same", &first, true, true);
    EXPECT_DEATH(ExportedServerParameter<bool>(&set, "same", &second, true, true), "");
    EXPECT_EQ(1u, set.getMap().size());
}

TEST(ServerParametersTest, BoolConversions) {
    bool value = false;
    ExportedServerParameter<bool> param(nullptr, "b", &value, true, true);
    const struct {
        const char* text;
        bool ok;
        bool result;
    } cases[] = {{"1", true, true}, {"0", true, false}, {"true", true, true},
                 {"false", true, false}, {"True", false, false}, {"yes", false, false},
                 {"", false, false}};
    for (const auto& c : cases) {
        value = false;
        Status status = param.setFromString(c.text);
        EXPECT_EQ(c.ok, status.isOK()) << c.text;
        if (!c.ok) {
            EXPECT_EQ("can't convert string to bool", status.reason());
        }
        EXPECT_EQ(c.result, value) << c.text;
    }
    value = true;
    EXPECT_TRUE(param.set(one(0).firstElement()).isOK());
    EXPECT_FALSE(value);
    EXPECT_TRUE(param.set(one("text").firstElement()).isOK());
    EXPECT_TRUE(value);
}

TEST(ServerParametersTest, NumberConversions) {
    int number = 7;
    ExportedServerParameter<int> intParam(nullptr, "i", &number, true, true);
    EXPECT_TRUE(intParam.set(one(2.9).firstElement()).isOK());
    EXPECT_EQ(2, number);
    EXPECT_TRUE(intParam.set(one(4294967297LL).firstElement()).isOK());
    EXPECT_EQ(1, number);
    Status refused = intParam.set(one("3").firstElement());
    EXPECT_EQ("can't set value", refused.reason());
    EXPECT_EQ(1, number);
    EXPECT_TRUE(intParam.setFromString("0x10").isOK());
    EXPECT_EQ(16, number);
    EXPECT_EQ(ErrorCode::FailedToParse, intParam.setFromString("12a").code());

    double real = 0;
    ExportedServerParameter<double> doubleParam(nullptr, "d", &real, true, true);
    EXPECT_TRUE(doubleParam.set(one(5).firstElement()).isOK());
    EXPECT_EQ(5.0, real);
    EXPECT_TRUE(doubleParam.setFromString("2.5").isOK());
    EXPECT_EQ(2.5, real);
    EXPECT_FALSE(doubleParam.set(one(true).firstElement()).isOK());

    BSONObjBuilder b;
    intParam.append(b, "was");
    doubleParam.append(b, "d");
    BSONObj shown = b.obj();
    EXPECT_EQ(telvo::NumberInt, shown.getField("was").type());
    EXPECT_EQ(telvo::NumberDouble, shown.getField("d").type());
}

// Refuses false, as a parameter that cannot be turned off does.
class AlwaysOnParameter : public ExportedServerParameter<bool> {
public:
    AlwaysOnParameter(bool* value) : ExportedServerParameter<bool>(nullptr, "on", value, true, true) {}
    Status validate(const bool& potentialNewValue) override {
        return potentialNewValue ? Status::OK() : Status(ErrorCode::BadValue, "stays on");
    }
};

TEST(ServerParametersTest, ValidateGuardsEveryWayOfSetting) {
    bool value = true;
    AlwaysOnParameter param(&value);
    EXPECT_EQ("stays on", param.setFromString("false").reason());
    EXPECT_EQ("stays on", param.set(one(false).firstElement()).reason());
    EXPECT_EQ("stays on", param.set(false).reason());
    EXPECT_TRUE(value);
}

TEST(ServerParametersTest, RegisteredParameters) {
    const ServerParameterSet::Map& map = ServerParameterSet::getGlobal()->getMap();
    ASSERT_TRUE(map.count("quiet") && map.count("logLevel") && map.count("clusterAuthMode"));
    EXPECT_LT(std::distance(map.begin(), map.find("logLevel")),
              std::distance(map.begin(), map.find("quiet")));

    ServerParameter* logLevel = map.at("logLevel");
    EXPECT_TRUE(logLevel->setFromString("2").isOK());
    EXPECT_EQ(2, globalLogLevel());
    EXPECT_EQ("Invalid value for logLevel: -1", logLevel->setFromString("-1").reason());
    EXPECT_EQ(2, globalLogLevel());
    EXPECT_TRUE(logLevel->set(one(0).firstElement()).isOK());
    EXPECT_EQ(0, globalLogLevel());

    ServerParameter* mode = map.at("clusterAuthMode");
    serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_sendKeyFile);
    EXPECT_EQ("Illegal state transition for clusterAuthMode, change from sendKeyFile to x509",
              mode->setFromString("x509").reason());
    EXPECT_TRUE(mode->setFromString("sendX509").isOK());
    EXPECT_TRUE(mode->set(one("x509").firstElement()).isOK());
    EXPECT_EQ(ServerGlobalParams::ClusterAuthMode_x509, serverGlobalParams.clusterAuthMode.load());
    EXPECT_EQ("Invalid value for clusterAuthMode via setParameter command: bogus",
              mode->setFromString("bogus").reason());
    serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_undefined);
}

}  // namespace
}  // namespace telvo
