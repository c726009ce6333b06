// The fixture the expression tests share: operands parsed from JSON in a
// stage scope of its own (the specifications are kept alive with the
// fixture), with the process's operator registry in place. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/expression.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {

class ExpressionTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    }

    // The value of {e: <operandJson>} parsed as an operand.
    ExpressionHandle parse(const char* operandJson) {
        _specs.push_back(fromjson((std::string("{e: ") + operandJson + "}").c_str()));
        return parseOperand(_specs.back().firstElement(), _vps);
    }

    // The serialized expression as the text of a BSON element's value.
    static std::string serialized(const ExpressionHandle& expression, bool explain = false) {
        BSONObjBuilder builder;
        expression->serialize(explain).addToBsonObj(builder, "e");
        return builder.obj().firstElement().toString(false);
    }

    VariablesIdGenerator _idGenerator;
    VariablesParseState _vps{&_idGenerator};
    std::vector<BSONObj> _specs;
};

}  // namespace telvo
