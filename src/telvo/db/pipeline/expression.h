// The expression language of the aggregation framework.
//
// An Expression is one node of a tree parsed from BSON: a string such as
// '$a.b' reads a field, {$op: [...]} applies a registered operator, any
// other operand value is a literal. Nodes are owned through intrusive
// handles with a plain (non-atomic) count: a tree belongs to one thread at a
// time. A stage parses its expressions once with a VariablesParseState,
// replaces each root by root->optimize(), and evaluates the roots per input
// document with a Variables whose ROOT is the document.
//
// The operator registry maps each operator name ("$" included, compared
// exactly) to its parser; it is filled by named start-up initializers
// before any request and only read afterwards, without a lock.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/dependency_tracker.h"
#include "telvo/db/pipeline/field_path.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/db/pipeline/variables.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/util/intrusive_counter.h"

namespace telvo {

class Expression;
using ExpressionHandle = boost::intrusive_ptr<Expression>;

// What an object may be when it is parsed as an expression.
class ObjectParseContext {
public:
    static constexpr int kDocumentOk = 1;
    static constexpr int kTopLevel = 2;
    static constexpr int kInclusionOk = 4;

    explicit ObjectParseContext(int options) : _options(options) {}
    bool documentOk() const {
        return (_options & kDocumentOk) != 0;
    }
    bool topLevel() const {
        return (_options & kTopLevel) != 0;
    }
    bool inclusionOk() const {
        return (_options & kInclusionOk) != 0;
    }

private:
    int _options;
};

// The parser of one operator: the operator's element (name and arguments)
// and the scope it is parsed in.
using ExpressionParser = std::function<ExpressionHandle(BSONElement, const VariablesParseState&)>;

class Expression : public IntrusiveCounterUnsigned {
public:
    ~Expression() override = default;

    // The node that replaces this one; the caller stores it in place of
    // its old handle.
    virtual ExpressionHandle optimize() {
        return ExpressionHandle(this);
    }
    // Adds every input field and metadata item evaluation may read. path
    // names the output field of a projection under which the node sits.
    virtual void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const = 0;
    virtual bool isSimple() {
        return false;
    }
    // The node in the input language; explain asks for the diagnostic form.
    virtual Value serialize(bool explain) const = 0;
    // The node's value for one evaluation; missing stands for no value.
    virtual Value evaluateInternal(Variables* vars) const = 0;

    // An operator object, or an object expression of fields. Objects nested
    // deeper than Value::kMaxNestingDepth are refused with user assertion
    // 17990.
    static ExpressionHandle parseObject(BSONObj obj, ObjectParseContext* ctx, const VariablesParseState& vps);
    // One operator field {$name: arguments}, through the registry (15999).
    static ExpressionHandle parseExpression(BSONElement element, const VariablesParseState& vps);
    // "$a" less its '$' (15982; 16419 for a zero byte).
    static std::string stripFieldPrefix(const std::string& path);

    // Adds name to the registry; massert 17064 when it is already there.
    // Called by the registration initializers only.
    static void registerExpression(StringData name, ExpressionParser parser, const char* file, int line);
};

// Registers the parser of one operator name through the named start-up
// initializer "addToExpressionParserMap<number>"; number also stands as the
// line in the duplicate-name message.
#define TELVO_REGISTER_EXPRESSION(number, name, parser)                                       \
    TELVO_INITIALIZER_GENERAL(addToExpressionParserMap##number, TELVO_DEFAULT_PREREQUISITES,  \
                              TELVO_NO_DEPENDENTS)                                            \
    (::telvo::InitializerContext*) {                                                          \
        ::telvo::Expression::registerExpression(name, parser, __FILE__, number);              \
        return ::telvo::Status::OK();                                                         \
    }

ExpressionHandle parseOperand(BSONElement element, const VariablesParseState& vps);
std::vector<ExpressionHandle> parseArguments(BSONElement element, const VariablesParseState& vps);

// A reference to a field of the current document or of a variable:
// '$a.b' (CURRENT.a.b), '$$ROOT', '$$x.y'.
class ExpressionFieldPath final : public Expression {
public:
    static boost::intrusive_ptr<ExpressionFieldPath> parse(const std::string& raw, const VariablesParseState& vps);
    // The dotted path (no '$') in the root document.
    static boost::intrusive_ptr<ExpressionFieldPath> create(const std::string& path);

    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;

    const FieldPath& getFieldPath() const {
        return _fieldPath;
    }

private:
    ExpressionFieldPath(const std::string& fieldPath, Variables::Id variable);
    Value evaluatePath(std::size_t index, const Document& input) const;
    Value evaluatePathArray(std::size_t index, const Value& input) const;

    const FieldPath _fieldPath;
    const Variables::Id _variable;
};

class ExpressionConstant final : public Expression {
public:
    static boost::intrusive_ptr<ExpressionConstant> create(const Value& value);
    // The element's value, unparsed ("$const" and "$literal").
    static ExpressionHandle parse(BSONElement expr, const VariablesParseState& vps);

    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;
    virtual const char* getOpName() const {
        return "$const";
    }
    const Value& getValue() const {
        return _value;
    }

private:
    explicit ExpressionConstant(const Value& value) : _value(value) {}
    const Value _value;
};

class ExpressionLet final : public Expression {
public:
    struct NameAndExpression {
        std::string name;
        ExpressionHandle expression;
    };
    using VariableMap = std::map<Variables::Id, NameAndExpression>;

    static ExpressionHandle parse(BSONElement expr, const VariablesParseState& vpsIn);

    ExpressionHandle optimize() override;
    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;

private:
    ExpressionLet(VariableMap variables, ExpressionHandle subExpression)
        : _variables(std::move(variables)), _subExpression(std::move(subExpression)) {}
    VariableMap _variables;
    ExpressionHandle _subExpression;
};

class ExpressionMap final : public Expression {
public:
    static ExpressionHandle parse(BSONElement expr, const VariablesParseState& vpsIn);

    ExpressionHandle optimize() override;
    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;

private:
    ExpressionMap(std::string varName, Variables::Id varId, ExpressionHandle input, ExpressionHandle each)
        : _varName(std::move(varName)), _varId(varId), _input(std::move(input)), _each(std::move(each)) {}
    const std::string _varName;
    const Variables::Id _varId;
    ExpressionHandle _input;
    ExpressionHandle _each;
};

// {$meta: "textScore"}: the root document's text score, or missing.
class ExpressionMeta final : public Expression {
public:
    static ExpressionHandle parse(BSONElement expr, const VariablesParseState& vps);

    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;
};

// The truth value of its operand, as a Bool.
class ExpressionCoerceToBool final : public Expression {
public:
    static boost::intrusive_ptr<ExpressionCoerceToBool> create(ExpressionHandle operand);

    ExpressionHandle optimize() override;
    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;

private:
    explicit ExpressionCoerceToBool(ExpressionHandle operand) : _operand(std::move(operand)) {}
    ExpressionHandle _operand;
};

// A document built from named fields: inclusions of input fields (null
// handles), computed fields and nested objects. The root form is a whole
// projection (it keeps the input's _id unless excluded); the plain form is
// an operand and evaluates to a document of its computed fields.
class ExpressionObject final : public Expression {
public:
    static boost::intrusive_ptr<ExpressionObject> create();
    static boost::intrusive_ptr<ExpressionObject> createRoot();

    ExpressionHandle optimize() override;
    bool isSimple() override;
    void addDependencies(DependencyTracker* deps, std::vector<std::string>* path = nullptr) const override;
    Value serialize(bool explain) const override;
    Value evaluateInternal(Variables* vars) const override;

    // An output field under the path (16400, 16401 for overlapping fields);
    // a null expression includes the input field.
    void addField(const FieldPath& path, const ExpressionHandle& expression);
    void includePath(const std::string& path) {
        addField(FieldPath(path), ExpressionHandle());
    }
    void excludeId(bool excluded) {
        _excludeId = excluded;
    }
    // The fields to reserve in an output document (may be one too many).
    std::size_t getSizeHint() const {
        return _expressions.size() + (_excludeId ? 0 : 1);
    }
    std::size_t getFieldCount() const {
        return _expressions.size();
    }
    // Appends the output fields for the document current to out.
    void addToDocument(EditableDocument& out, const Document& current, Variables* vars) const;
    Document evaluateDocument(Variables* vars) const;

private:
    explicit ExpressionObject(bool isRoot) : _isRoot(isRoot) {}

    std::map<std::string, ExpressionHandle> _expressions;
    std::vector<std::string> _fieldOrder;
    bool _excludeId = false;
    const bool _isRoot;
};

}  // namespace telvo
