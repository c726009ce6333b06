#include "telvo/db/pipeline/expression.h"

#include <cstring>
#include <set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/expression_nary.h"
#include "telvo/foundation/assert_util.h"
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

TELVO_REGISTER_EXPRESSION(797, "$const", ExpressionConstant::parse)
TELVO_REGISTER_EXPRESSION(798, "$literal", ExpressionConstant::parse)
TELVO_REGISTER_EXPRESSION(1289, "$let", ExpressionLet::parse)
TELVO_REGISTER_EXPRESSION(1395, "$map", ExpressionMap::parse)
TELVO_REGISTER_EXPRESSION(1506, "$meta", ExpressionMeta::parse)


// Parsing

ExpressionHandle Expression::parseExpression(BSONElement element, const VariablesParseState& vps) {
    const StringData name = element.fieldNameSlice();
    const ExpressionParserMap& map = expressionParserMap();
    const auto it = map.find(name);
    uassert(15999, "invalid operator '" + name.toString() + "'", it != map.end());
    return it->second(element, vps);
}

ExpressionHandle Expression::parseObject(BSONObj obj, ObjectParseContext* ctx, const VariablesParseState& vps) {
    // Every nested expression is an object inside this one.
    const ValueNestingLevel level;
    if (obj.isEmpty())
        return ExpressionObject::create();
    ExpressionHandle operatorResult;
    boost::intrusive_ptr<ExpressionObject> objectResult;
    int fieldCount = 0;
    for (BSONObjIterator it(obj); it.hasMore(); ++fieldCount) {
        const BSONElement field = it.next();
        const std::string name = field.fieldName();
        if (name[0] == '$') {
            uassert(15983, "the operator must be the only field in a pipeline object (at '" + name + "'",
                    fieldCount == 0);
            uassert(16404, "$expressions are not allowed at the top-level of $project", !ctx->topLevel());
            operatorResult = parseExpression(field, vps);
            continue;
        }
        uassert(15990,
                "this object is already an operator expression, and can't be used as a document expression (at '" +
                    name + "')",
                !operatorResult);
        uassert(16405, "dotted field names are only allowed at the top level",
                ctx->topLevel() || name.find('.') == std::string::npos);
        if (!objectResult) {
            verify(ctx->documentOk());
            objectResult = ctx->topLevel() ? ExpressionObject::createRoot() : ExpressionObject::create();
        }
        switch (field.type()) {
            case Object: {
                const FieldPath path(name);
                ObjectParseContext nested((ctx->documentOk() ? ObjectParseContext::kDocumentOk : 0) |
                                          (ctx->inclusionOk() ? ObjectParseContext::kInclusionOk : 0));
                objectResult->addField(path, parseObject(field.embeddedObject(), &nested, vps));
                break;
            }
            case String: {
                ExpressionHandle reference = ExpressionFieldPath::parse(field.str(), vps);
                objectResult->addField(FieldPath(name), reference);
                break;
            }
            case Bool:
            case NumberDouble:
            case NumberInt:
            case NumberLong:
                if (field.trueValue()) {
                    uassert(16420, "field inclusion is not allowed inside of $expressions", ctx->inclusionOk());
                    objectResult->includePath(name);
                } else {
                    uassert(16406, "The top-level _id field is the only field currently supported for exclusion",
                            ctx->topLevel() && name == "_id");
                    objectResult->excludeId(true);
                }
                break;
            default:
                uassertFailed(15992, std::string("disallowed field type ") + typeName(field.type()) +
                                         " in object expression (at '" + name + "')");
        }
    }
    if (operatorResult)
        return operatorResult;
    return objectResult;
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
    // The walk goes one level deeper into the value for each array of
    // documents on the path; it follows documents in a loop.
    const ValueNestingLevel level;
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
    Document current = input;
    for (;; ++index) {
        Value value = current.getField(_fieldPath.getFieldName(index));
        if (index + 1 == _fieldPath.getPathLength())
            return value;
        switch (value.getType()) {
            case Object:
                current = value.getDocument();
                break;
            case Array:
                return evaluatePathArray(index + 1, value);
            default:
                return Value();
        }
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
    Expression* operand = _operand.get();
    if (dynamic_cast<ExpressionCoerceToBool*>(operand) || dynamic_cast<ExpressionAnd*>(operand) ||
        dynamic_cast<ExpressionOr*>(operand) || dynamic_cast<ExpressionNot*>(operand))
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

// Object expressions

boost::intrusive_ptr<ExpressionObject> ExpressionObject::create() {
    return new ExpressionObject(false);
}

boost::intrusive_ptr<ExpressionObject> ExpressionObject::createRoot() {
    return new ExpressionObject(true);
}

void ExpressionObject::addField(const FieldPath& path, const ExpressionHandle& expression) {
    const std::string first = path.getFieldName(0);
    const bool haveExpr = _expressions.count(first) != 0;
    ExpressionHandle& entry = _expressions[first];
    auto* existing = dynamic_cast<ExpressionObject*>(entry.get());
    if (haveExpr) {
        if (path.getPathLength() == 1) {
            auto* adding = dynamic_cast<ExpressionObject*>(expression.get());
            uassert(16400,
                    "can't add an expression for field " + first +
                        " because there is already an expression for that field or one of its sub-fields.",
                    existing && adding);
            for (const std::string& name : adding->_fieldOrder)
                existing->addField(FieldPath(name), adding->_expressions[name]);
            return;
        }
        uassert(16401,
                "can't add an expression for a subfield of " + first +
                    " because there is already an expression that applies to the whole field",
                existing);
    } else {
        _fieldOrder.push_back(first);
    }
    if (path.getPathLength() == 1) {
        verify(!haveExpr);
        entry = expression;
        return;
    }
    if (!haveExpr) {
        boost::intrusive_ptr<ExpressionObject> nested = create();
        entry = nested;
        existing = nested.get();
    }
    existing->addField(path.tail(), expression);
}

void ExpressionObject::addToDocument(EditableDocument& out, const Document& current, Variables* vars) const {
    std::set<std::string> done;
    for (FieldIterator fields(current); fields.more();) {
        const std::pair<StringData, Value> field = fields.next();
        const std::string name = field.first.toString();
        const auto it = _expressions.find(name);
        if (it == _expressions.end()) {
            if (!_excludeId && _isRoot && name == "_id")
                out.addField(field.first, field.second);
            continue;
        }
        done.insert(name);
        const ExpressionHandle& expression = it->second;
        if (!expression) {
            out.addField(field.first, field.second);
            continue;
        }
        const auto* nested = dynamic_cast<const ExpressionObject*>(expression.get());
        if (nested && field.second.getType() == Object) {
            EditableDocument sub(nested->getSizeHint());
            nested->addToDocument(sub, field.second.getDocument(), vars);
            out.addField(field.first, Value(sub.freeze()));
            continue;
        }
        if (nested && field.second.getType() == Array) {
            std::vector<Value> projected;
            for (const Value& element : field.second.getArray()) {
                if (element.getType() != Object)
                    continue;
                EditableDocument sub(nested->getSizeHint());
                nested->addToDocument(sub, element.getDocument(), vars);
                projected.push_back(Value(sub.freeze()));
            }
            out.addField(field.first, Value::adoptArray(projected));
            continue;
        }
        const Value result = expression->evaluateInternal(vars);
        if (nested && result.getDocument().empty())
            continue;
        if (!result.missing())
            out.addField(field.first, result);
    }
    if (done.size() == _expressions.size())
        return;
    for (const std::string& name : _fieldOrder) {
        if (done.count(name))
            continue;
        const ExpressionHandle& expression = _expressions.find(name)->second;
        if (!expression)
            continue;
        const Value result = expression->evaluateInternal(vars);
        if (result.missing())
            continue;
        if (dynamic_cast<const ExpressionObject*>(expression.get()) && result.getDocument().empty())
            continue;
        out.addField(name, result);
    }
}

Document ExpressionObject::evaluateDocument(Variables* vars) const {
    EditableDocument out(getSizeHint());
    addToDocument(out, Document(), vars);
    return out.freeze();
}

Value ExpressionObject::evaluateInternal(Variables* vars) const {
    return Value(evaluateDocument(vars));
}

ExpressionHandle ExpressionObject::optimize() {
    for (auto& entry : _expressions) {
        if (entry.second)
            entry.second = entry.second->optimize();
    }
    return this;
}

bool ExpressionObject::isSimple() {
    for (const auto& entry : _expressions) {
        if (entry.second && !entry.second->isSimple())
            return false;
    }
    return true;
}

void ExpressionObject::addDependencies(DependencyTracker* deps, std::vector<std::string>* path) const {
    std::string prefix;
    if (path) {
        for (const std::string& name : *path)
            prefix += name + ".";
        if (path->empty() && !_excludeId)
            deps->fields.insert("_id");
    } else {
        verify(!_excludeId);
    }
    for (const auto& entry : _expressions) {
        if (entry.second) {
            if (path) {
                path->push_back(entry.first);
                entry.second->addDependencies(deps, path);
                path->pop_back();
            } else {
                entry.second->addDependencies(deps);
            }
        } else {
            uassert(16407, "inclusion not supported in objects nested in $expressions", path);
            deps->fields.insert(prefix + entry.first);
        }
    }
}

Value ExpressionObject::serialize(bool explain) const {
    EditableDocument out;
    if (_excludeId)
        out.addField("_id", Value(false));
    for (const std::string& name : _fieldOrder) {
        const auto it = _expressions.find(name);
        verify(it != _expressions.end());
        out.addField(name, it->second ? it->second->serialize(explain) : Value(true));
    }
    return Value(out.freeze());
}

}  // namespace telvo
