// DocumentSource: one stage of an aggregation pipeline. A stage pulls
// documents one at a time from the stage before it (pSource, which it does
// not own) and hands its own output to whoever calls getNext; a first stage
// has no source and produces documents from elsewhere. The pipeline owns its
// stages through intrusive references (a plain counter: one thread at a
// time) and connects them with setSource.
//
// SplittableDocumentSource is the extra interface of stages that divide into
// a part for every shard and a part for the merging side;
// DocumentSourceNeedsTelvod that of stages that reach the local database.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "telvo/db/namespace_string.h"
#include "telvo/db/pipeline/dependency_tracker.h"
#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/expression_context.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/util/intrusive_counter.h"

namespace telvo {

class BSONElement;
class DBClientBase;

class DocumentSource : public IntrusiveCounterUnsigned {
public:
    ~DocumentSource() override = default;

    // The next output document, or none once the stage is exhausted (and on
    // every later call). Each stage checks for interruption first.
    virtual std::optional<Document> getNext() = 0;

    // No more documents will be asked of this stage: it releases what it holds
    // and forwards the call to its source; getNext then answers none.
    virtual void dispose();

    // The cursor that holds the pipeline is being killed: forwarded to the
    // first stage, which then refuses to continue.
    virtual void kill();

    // The stage name, also the key of its serialized specification.
    virtual const char* getSourceName() const;

    // Called once, with the stage before this one; a second call fails the
    // internal assertion "!pSource" and keeps the first source.
    virtual void setSource(DocumentSource* source);

    // Whether this stage absorbed next, which the caller then drops.
    virtual bool coalesce(const boost::intrusive_ptr<DocumentSource>& next);

    virtual void optimize() {}

    // Adds the paths and flags this stage reads to deps.
    virtual DependencyResult getDependencies(DependencyTracker* deps) const {
        (void)deps;
        return DEPS_UNKNOWN;
    }

    // Appends serialize(explain) to array unless it is missing.
    virtual void serializeToArray(std::vector<Value>& array, bool explain = false) const;

    virtual bool isValidInitialSource() const {
        return false;
    }

    // The stage's specification, a document whose single field is
    // getSourceName(); missing for a stage that has no specification form.
    virtual Value serialize(bool explain = false) const = 0;

    const ExpressionContextHandle& getExpressionContext() const {
        return expressionContext;
    }

protected:
    explicit DocumentSource(ExpressionContextHandle context)
        : expressionContext(std::move(context)) {}

    DocumentSource* pSource = nullptr;
    ExpressionContextHandle expressionContext;
};

using DocumentSourceHandle = boost::intrusive_ptr<DocumentSource>;

class SplittableDocumentSource {
public:
    // The stage each shard runs, or null when the shards run nothing for it.
    virtual DocumentSourceHandle getShardPart() = 0;
    // The stage run where the shards' results merge, or null.
    virtual DocumentSourceHandle getMergePart() = 0;
    virtual ~SplittableDocumentSource() = default;
};

class DocumentSourceNeedsTelvod {
public:
    // What a stage may ask of the local database. The pipeline preparation
    // stores one shared implementation into every stage with this mixin.
    class TelvodInterface {
    public:
        virtual ~TelvodInterface() = default;
        // The in-process client the implementation holds.
        virtual DBClientBase* directClient() = 0;
        // The namespace's sharding version has a non-zero major version.
        virtual bool isSharded(const NamespaceString& ns) = 0;
        // The collection exists and is capped.
        virtual bool isCapped(const NamespaceString& ns) = 0;
    };

    virtual ~DocumentSourceNeedsTelvod() = default;

    void injectTelvodInterface(std::shared_ptr<TelvodInterface> localDatabase) {
        _localDatabase = std::move(localDatabase);
    }

protected:
    std::shared_ptr<TelvodInterface> _localDatabase;
};

}  // namespace telvo
