/*
 * Checks what a stage inherits when it overrides only getNext and serialize, and how the context
 * spaces out its interrupt checks. PlainStage passes its source's documents through unchanged, so
 * the counters of the DocumentListSource below it show what reached that source. The interrupt
 * tests call the context directly and read the fixture's CountingInterruptStatus.
 */
#include "telvo/db/pipeline/document_source.h"

#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_test {

// A stage that keeps every default, with a fixed serialized form.
class PlainStage final : public DocumentSource {
public:
    PlainStage(const ExpressionContextHandle& context, Value form)
        : DocumentSource(context), _form(std::move(form)) {}
    std::optional<Document> getNext() override {
        return pSource ? pSource->getNext() : std::nullopt;
    }
    Value serialize(bool) const override {
        return _form;
    }

private:
    Value _form;
};

class DocumentSourceBaseTest : public DocumentSourceTestBase {};

TEST_F(DocumentSourceBaseTest, DefaultsOfAStage) {
    PlainStage stage(context, Value());
    EXPECT_STREQ("[UNKNOWN]", stage.getSourceName());
    EXPECT_FALSE(stage.isValidInitialSource());
    EXPECT_FALSE(stage.coalesce(new PlainStage(context, Value())));
    DependencyTracker deps;
    EXPECT_EQ(DEPS_UNKNOWN, stage.getDependencies(&deps));
}

TEST_F(DocumentSourceBaseTest, SecondSetSourceFailsAndKeepsTheFirst) {
    DocumentListSource first(context, docs({"{a: 1}"}));
    DocumentListSource second(context, docs({"{b: 2}"}));
    PlainStage stage(context, Value());
    stage.setSource(&first);
    EXPECT_THROW(stage.setSource(&second), AssertionException);
    // requested counts documents handed out, not calls, so the drain leaves it at 1 although
    // getNext ran twice.
    ASSERT_EQ(1u, drain(stage).size());
    EXPECT_EQ(1, first.requested);
    EXPECT_EQ(0, second.requested);
}

TEST_F(DocumentSourceBaseTest, DisposeAndKillReachTheSource) {
    DocumentListSource first(context, docs({"{a: 1}"}));
    PlainStage stage(context, Value());
    stage.dispose();  // no source: nothing to forward
    stage.setSource(&first);
    stage.dispose();
    EXPECT_EQ(1, first.disposeCalls);
    // The one document was never taken; the end comes from the source's disposed flag.
    EXPECT_FALSE(stage.getNext());
}

TEST_F(DocumentSourceBaseTest, SerializeToArraySkipsAMissingForm) {
    std::vector<Value> array;
    PlainStage(context, Value()).serializeToArray(array);
    EXPECT_TRUE(array.empty());
    PlainStage(context, Value(5)).serializeToArray(array);
    ASSERT_EQ(1u, array.size());
    EXPECT_EQ(5, array[0].getInt());
}

TEST_F(DocumentSourceBaseTest, InterruptCheckRunsEvery128thCall) {
    // 127 calls go by without a check; the 128th makes it, and the countdown then reads 128 again.
    for (int call = 0; call < 127; ++call)
        context->checkForInterrupt();
    EXPECT_EQ(0, interrupts.checks);
    context->checkForInterrupt();
    EXPECT_EQ(1, interrupts.checks);
    EXPECT_EQ(128, context->interruptCountdown);
}

TEST_F(DocumentSourceBaseTest, InterruptThrowLeavesTheCountdownAtZero) {
    interrupts.killed = true;
    // A countdown of 1 makes the very next call check. The throw comes before the countdown is
    // refilled, so it stays at 0.
    context->interruptCountdown = 1;
    EXPECT_EQ(11601, errorCodeOf([&] { context->checkForInterrupt(); }));
    EXPECT_EQ(0, context->interruptCountdown);
}

}  // namespace document_source_test
}  // namespace telvo
