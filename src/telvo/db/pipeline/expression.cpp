#include "telvo/db/pipeline/expression.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {

namespace {

using ExpressionParserMap = UnorderedFastKeyTable<StringData, std::string, ExpressionParser>;

// Constructed on first use, which is the first registration, before the
// entry point; read-only once the initializers have run.
ExpressionParserMap& expressionParserMap() {
    static ExpressionParserMap* const map = new ExpressionParserMap(20, 0.05);
    return *map;
}

Value serializedOperator(StringData name, const Value& argument) {
    return Value((DocumentStream() << name << argument).done());
}

}  // namespace

void Expression::registerExpression(StringData name, ExpressionParser parser, const char* file, int line) {
    ExpressionParserMap& map = expressionParserMap();
    massert(17064,
            "Duplicate expression (" + name.toString() + ") detected at " + file + ":" + std::to_string(line),
            map.empty() || map.find(name) == map.end());
    map[name] = std::move(parser);
}

// Registers the parser of one operator name through the named start-up
// initializer "addToExpressionParserMap<number>".
#define TELVO_REGISTER_EXPRESSION(number, name, parser)                                       \
    TELVO_INITIALIZER_GENERAL(addToExpressionParserMap##number, TELVO_DEFAULT_PREREQUISITES,  \
                              TELVO_NO_DEPENDENTS)                                            \
    (::telvo::InitializerContext*) {                                                          \
        ::telvo::Expression::registerExpression(name, parser, __FILE__, number);              \
        return ::telvo::Status::OK();                                                         \
    }

TELVO_REGISTER_EXPRESSION(797, "$const", ExpressionConstant::parse)
TELVO_REGISTER_EXPRESSION(798, "$literal", ExpressionConstant::parse)
TELVO_REGISTER_EXPRESSION(1289, "$let", ExpressionLet::parse)
TELVO_REGISTER_EXPRESSION(1395, "$map", ExpressionMap::parse)
TELVO_REGISTER_EXPRESSION(1506, "$meta", ExpressionMeta::parse)

#undef TELVO_REGISTER_EXPRESSION

// Parsing

ExpressionHandle Expression::parseExpression(BSONElement element, const VariablesParseState& vps) {
    const StringData name = element.fieldNameSlice();
    const ExpressionParserMap& map = expressionParserMap();
    const auto it = map.find(name);
    uassert(15999, "invalid operator '" + name.toString() + "'", it != map.end());
    return it->second(element, vps);
}

ExpressionHandle Expression::parseObject(BSONObj obj, ObjectParseContext* ctx, const VariablesParseState& vps) {
    ExpressionHandle result;
    bool isOperator = false;
    bool isDocument = false;
    int fieldCount = 0;
    for (BSONObjIterator it(obj); it.hasMore(); ++fieldCount) {
        const BSONElement field = it.next();
        const std::string name = field.fieldName();
        if (name[0] == '$') {
            uassert(15983, "the operator must be the only field in a pipeline object (at '" + name + "'",
                    fieldCount == 0);
            uassert(16404, "$expressions are not allowed at the top-level of $project", !ctx->topLevel());
            isOperator = true;
            result = parseExpression(field, vps);
            continue;
        }
        uassert(15990,
                "this object is already an operator expression, and can't be used as a document expression (at '" +
                    name + "')",
                !isOperator);
        uassert(16405, "dotted field names are only allowed at the top level",
                ctx->topLevel() || name.find('.') == std::string::npos);
        verify(ctx->documentOk());
        isDocument = true;
    }
    if (fieldCount == 0)
        isDocument = true;
    // An object of fields builds a document, which only the object
    // expression node can hold.
    verify(!isDocument);
    return result;
}

ExpressionHandle parseOperand(BSONElement element, const VariablesParseState& vps) {
    if (element.type() == String && element.valuestr()[0] == '$')
        return ExpressionFieldPath::parse(element.str(), vps);
    if (element.type() == Object) {
        ObjectParseContext context(ObjectParseContext::kDocumentOk);
        return Expression::parseObject(element.embeddedObject(), &context, vps);
    }
    return ExpressionConstant::parse(element, vps);
}

std::vector<ExpressionHandle> parseArguments(BSONElement element, const VariablesParseState& vps) {
    std::vector<ExpressionHandle> operands;
    if (element.type() == Array) {
        for (BSONObjIterator it(element.embeddedObject()); it.hasMore();)
            operands.push_back(parseOperand(it.next(), vps));
    } else {
        operands.push_back(parseOperand(element, vps));
    }
    return operands;
}

std::string Expression::stripFieldPrefix(const std::string& path) {
    const std::size_t zero = path.find('\0');
    uassert(16419,
            "field path must not contain embedded null characters" + std::to_string(zero) + ",",
            zero == std::string::npos);
    uassert(15982, "field path references must be prefixed with a '$' ('" + path + "'",
            !path.empty() && path[0] == '$');
    return path.substr(1);
}

// Field paths

ExpressionFieldPath::ExpressionFieldPath(const std::string& fieldPath, Variables::Id variable)
    : _fieldPath(fieldPath), _variable(variable) {}

boost::intrusive_ptr<ExpressionFieldPath> ExpressionFieldPath::parse(const std::string& raw,
                                                                     const VariablesParseState& vps) {
    uassert(16873, "FieldPath '" + raw + "' doesn't start with $", !raw.empty() && raw[0] == '$');
    uassert(16872, "'$' by itself is not a valid FieldPath", raw.size() >= 2);
    if (raw[1] == '$') {
        const std::string rest = raw.substr(2);
        const std::string varName = rest.substr(0, rest.find('.'));
        Variables::validateNameForUserRead(varName);
        return new ExpressionFieldPath(rest, vps.getVariable(varName));
    }
    return new ExpressionFieldPath("CURRENT." + raw.substr(1), vps.getVariable("CURRENT"));
}

boost::intrusive_ptr<ExpressionFieldPath> ExpressionFieldPath::create(const std::string& path) {
    return new ExpressionFieldPath("CURRENT." + path, Variables::kRootId);
}

void ExpressionFieldPath::addDependencies(DependencyTracker* deps, std::vector<std::string>*) const {
    if (_variable != Variables::kRootId)
        return;
    if (_fieldPath.getPathLength() == 1)
        deps->needsWholeDocument = true;
    else
        deps->fields.insert(_fieldPath.tail().getPath(false));
}

Value ExpressionFieldPath::serialize(bool) const {
    if (_fieldPath.getFieldName(0) == "CURRENT" && _fieldPath.getPathLength() > 1)
        return Value(_fieldPath.tail().getPath(true));
    return Value("$" + _fieldPath.getPath(true));
}

Value ExpressionFieldPath::evaluatePathArray(std::size_t index, const Value& input) const {
    std::vector<Value> result;
    for (const Value& element : input.getArray()) {
        if (element.getType() != Object)
            continue;
        Value nested = evaluatePath(index, element.getDocument());
        if (!nested.missing())
            result.push_back(std::move(nested));
    }
    return Value::adoptArray(result);
}

Value ExpressionFieldPath::evaluatePath(std::size_t index, const Document& input) const {
    const Value value = input.getField(_fieldPath.getFieldName(index));
    if (index + 1 == _fieldPath.getPathLength())
        return value;
    switch (value.getType()) {
        case Object:
            return evaluatePath(index + 1, value.getDocument());
        case Array:
            return evaluatePathArray(index + 1, value);
        default:
            return Value();
    }
}

Value ExpressionFieldPath::evaluateInternal(Variables* vars) const {
    if (_fieldPath.getPathLength() == 1)
        return vars->getValue(_variable);
    if (_variable == Variables::kRootId)
        return evaluatePath(1, vars->getRoot());
    const Value variable = vars->getValue(_variable);
    if (variable.getType() == Object)
        return evaluatePath(1, variable.getDocument());
    if (variable.getType() == Array)
        return evaluatePathArray(1, variable);
    return Value();
}

// Constants

boost::intrusive_ptr<ExpressionConstant> ExpressionConstant::create(const Value& value) {
    return new ExpressionConstant(value);
}

ExpressionHandle ExpressionConstant::parse(BSONElement expr, const VariablesParseState&) {
    return new ExpressionConstant(Value(expr));
}

void ExpressionConstant::addDependencies(DependencyTracker*, std::vector<std::string>*) const {}

Value ExpressionConstant::serialize(bool) const {
    return serializedOperator("$const", _value);
}

Value ExpressionConstant::evaluateInternal(Variables*) const {
    return _value;
}

// $let

ExpressionHandle ExpressionLet::parse(BSONElement expr, const VariablesParseState& vpsIn) {
    verify(expr.fieldNameSlice() == StringData("$let"));
    uassert(16874, "$let only supports an object as it's argument", expr.type() == Object);
    BSONElement varsElem;
    BSONElement inElem;
    for (BSONObjIterator it(expr.embeddedObject()); it.hasMore();) {
        const BSONElement arg = it.next();
        const StringData name = arg.fieldNameSlice();
        if (name == StringData("vars"))
            varsElem = arg;
        else if (name == StringData("in"))
            inElem = arg;
        else
            uassertFailed(16875, "Unrecognized parameter to $let: " + name.toString());
    }
    uassert(16876, "Missing 'vars' parameter to $let", !varsElem.eoo());
    uassert(16877, "Missing 'in' parameter to $let", !inElem.eoo());

    VariablesParseState vpsSub(vpsIn);
    VariableMap variables;
    for (BSONObjIterator it(varsElem.checkedObject()); it.hasMore();) {
        const BSONElement varElem = it.next();
        const std::string varName = varElem.fieldName();
        Variables::validateNameForUserWrite(varName);
        const Variables::Id id = vpsSub.defineVariable(varName);
        variables[id] = NameAndExpression{varName, parseOperand(varElem, vpsIn)};
    }
    ExpressionHandle subExpression = parseOperand(inElem, vpsSub);
    return new ExpressionLet(std::move(variables), std::move(subExpression));
}

ExpressionHandle ExpressionLet::optimize() {
    if (_variables.empty())
        return _subExpression->optimize();
    for (auto& entry : _variables)
        entry.second.expression = entry.second.expression->optimize();
    _subExpression = _subExpression->optimize();
    return this;
}

void ExpressionLet::addDependencies(DependencyTracker* deps, std::vector<std::string>*) const {
    for (const auto& entry : _variables)
        entry.second.expression->addDependencies(deps);
    _subExpression->addDependencies(deps);
}

Value ExpressionLet::serialize(bool explain) const {
    EditableDocument vars;
    for (const auto& entry : _variables)
        vars.getField(entry.second.name) = entry.second.expression->serialize(explain);
    return serializedOperator(
        "$let", Value((DocumentStream() << "vars" << Value(vars.freeze()) << "in" << _subExpression->serialize(explain))
                          .done()));
}

Value ExpressionLet::evaluateInternal(Variables* vars) const {
    for (const auto& entry : _variables)
        vars->setValue(entry.first, entry.second.expression->evaluateInternal(vars));
    return _subExpression->evaluateInternal(vars);
}

// $map

ExpressionHandle ExpressionMap::parse(BSONElement expr, const VariablesParseState& vpsIn) {
    verify(expr.fieldNameSlice() == StringData("$map"));
    uassert(16878, "$map only supports an object as it's argument", expr.type() == Object);
    BSONElement inputElem;
    BSONElement asElem;
    BSONElement inElem;
    for (BSONObjIterator it(expr.embeddedObject()); it.hasMore();) {
        const BSONElement arg = it.next();
        const StringData name = arg.fieldNameSlice();
        if (name == StringData("input"))
            inputElem = arg;
        else if (name == StringData("as"))
            asElem = arg;
        else if (name == StringData("in"))
            inElem = arg;
        else
            uassertFailed(16879, "Unrecognized parameter to $map: " + name.toString());
    }
    uassert(16880, "Missing 'input' parameter to $map", !inputElem.eoo());
    uassert(16881, "Missing 'as' parameter to $map", !asElem.eoo());
    uassert(16882, "Missing 'in' parameter to $map", !inElem.eoo());

    ExpressionHandle input = parseOperand(inputElem, vpsIn);
    VariablesParseState vpsSub(vpsIn);
    const std::string varName = asElem.str();
    Variables::validateNameForUserWrite(varName);
    const Variables::Id varId = vpsSub.defineVariable(varName);
    ExpressionHandle each = parseOperand(inElem, vpsSub);
    return new ExpressionMap(varName, varId, std::move(input), std::move(each));
}

ExpressionHandle ExpressionMap::optimize() {
    _input = _input->optimize();
    _each = _each->optimize();
    return this;
}

void ExpressionMap::addDependencies(DependencyTracker* deps, std::vector<std::string>*) const {
    _input->addDependencies(deps);
    _each->addDependencies(deps);
}

Value ExpressionMap::serialize(bool explain) const {
    return serializedOperator("$map", Value((DocumentStream() << "input" << _input->serialize(explain) << "as"
                                                              << Value(_varName) << "in" << _each->serialize(explain))
                                                .done()));
}

Value ExpressionMap::evaluateInternal(Variables* vars) const {
    const Value input = _input->evaluateInternal(vars);
    if (input.nullish())
        return Value(Null);
    uassert(16883, std::string("input to $map must be an Array not ") + typeName(input.getType()),
            input.getType() == Array);
    const std::vector<Value>& elements = input.getArray();
    if (elements.empty())
        return input;
    std::vector<Value> output;
    output.reserve(elements.size());
    for (const Value& element : elements) {
        vars->setValue(_varId, element);
        Value result = _each->evaluateInternal(vars);
        output.push_back(result.missing() ? Value(Null) : std::move(result));
    }
    return Value::adoptArray(output);
}

// $meta

ExpressionHandle ExpressionMeta::parse(BSONElement expr, const VariablesParseState&) {
    uassert(17307, "$meta only supports String arguments", expr.type() == String);
    uassert(17308, "Unsupported argument to $meta: " + expr.str(), expr.str() == "textScore");
    return new ExpressionMeta();
}

void ExpressionMeta::addDependencies(DependencyTracker* deps, std::vector<std::string>*) const {
    deps->needsTextScore = true;
}

Value ExpressionMeta::serialize(bool) const {
    return serializedOperator("$meta", Value(StringData("textScore")));
}

Value ExpressionMeta::evaluateInternal(Variables* vars) const {
    const Document& root = vars->getRoot();
    return root.hasTextScore() ? Value(root.getTextScore()) : Value();
}

// Coerce to bool

boost::intrusive_ptr<ExpressionCoerceToBool> ExpressionCoerceToBool::create(ExpressionHandle operand) {
    return new ExpressionCoerceToBool(std::move(operand));
}

ExpressionHandle ExpressionCoerceToBool::optimize() {
    _operand = _operand->optimize();
    // Operands that already yield booleans need no wrapper.
    if (dynamic_cast<ExpressionCoerceToBool*>(_operand.get()))
        return _operand;
    return this;
}

void ExpressionCoerceToBool::addDependencies(DependencyTracker* deps, std::vector<std::string>*) const {
    _operand->addDependencies(deps);
}

Value ExpressionCoerceToBool::serialize(bool explain) const {
    return serializedOperator(explain ? "$coerceToBool" : "$and",
                              Value(std::vector<Value>{_operand->serialize(explain)}));
}

Value ExpressionCoerceToBool::evaluateInternal(Variables* vars) const {
    return Value(_operand->evaluateInternal(vars).coerceToBool());
}

}  // namespace telvo
