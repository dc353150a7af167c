/*
 * Checks that errors are told apart by the address of their ErrorDef, that wrapping and tagging
 * keep those identities reachable, and that texts are assembled as expected. The later tests cover
 * formatting through fmt, sharing between copies, Result, and the abort of `fatal`.
 */
#include "pkg/errors/errors.h"

#include <csignal>

#include <gtest/gtest.h>

namespace korvand {
namespace {

const ErrorDef ErrNotFound{"node not found"};
// Same text as ErrNotFound but another object, so a comparison by text would make the checks
// against it fail.
const ErrorDef ErrSameText{"node not found"};

TEST(Error, DefaultIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(err.identity(), nullptr);
}

TEST(Error, FixedErrorsCompareByIdentityNotText) {
  Error err = ErrNotFound;
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "node not found");
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_FALSE(err.is(ErrSameText));
  EXPECT_FALSE(Error::message("node not found").is(ErrNotFound));
}

TEST(Error, WrapPrefixesContextAndKeepsIdentity) {
  Error err = wrap(wrap(ErrNotFound, "remove data"), "rpc error");
  EXPECT_EQ(err.text(), "rpc error: remove data: node not found");
  EXPECT_TRUE(err.is(ErrNotFound));
  // Wrapping a success must not turn it into a failure.
  EXPECT_TRUE(wrap(Error{}, "ignored").ok());
}

TEST(Error, TaggedCarriesItsOwnTextAndTheKind) {
  Error err = Error::tagged(ErrNotFound, "error while opening /x/client.json");
  EXPECT_EQ(err.text(), "error while opening /x/client.json");
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_FALSE(err.is(ErrSameText));
  EXPECT_TRUE(wrap(err, "open").is(ErrNotFound));
}

TEST(Error, TaggedAroundACauseIsBothThroughWraps) {
  const ErrorDef kGaveUp{"gave up"};
  // The cause is wrapped first, so its identity has to be found through a formatted error and not
  // just a bare fixed one.
  Error err = Error::tagged(kGaveUp, "gave up: node not found", wrap(ErrNotFound, "status"));
  EXPECT_EQ(err.text(), "gave up: node not found");
  EXPECT_EQ(err.identity(), &kGaveUp);
  EXPECT_TRUE(err.is(kGaveUp));
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_FALSE(err.is(ErrSameText));
  Error wrapped = wrap(err, "backup");
  EXPECT_TRUE(wrapped.is(kGaveUp));
  EXPECT_TRUE(wrapped.is(ErrNotFound));
  // A successful cause is dropped, leaving only the kind.
  EXPECT_FALSE(Error::tagged(kGaveUp, "gave up: <nil>", Error{}).is(ErrNotFound));
}

TEST(Error, ErrorfFormatsWithOtherErrors) {
  Error err = errorf("open server: {}", Error(ErrNotFound));
  EXPECT_EQ(err.str(), "open server: node not found");
  EXPECT_EQ(err.identity(), nullptr);
  EXPECT_EQ(fmt::format("[{}]", err), "[open server: node not found]");
}

TEST(Error, CopiesShareTheTextAndIdentity) {
  Error a = wrap(ErrNotFound, "x");
  Error b = a;
  // Equal data pointers show that the copy shares the text's storage; equal contents alone would
  // not.
  EXPECT_EQ(a.text().data(), b.text().data());
  EXPECT_TRUE(b.is(ErrNotFound));
}

Result<int> parsePositive(int v) {
  if (v <= 0) return fail(errorf("not positive: {}", v));
  return v;
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(parsePositive(3).value(), 3);
  auto r = parsePositive(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not positive: -1");
}

// The state machine, the control client and the bitmaps stop through it on
// a broken invariant: the message reaches standard error whole, then the
// process aborts.
TEST(FatalDeathTest, WritesTheMessageAndAborts) {
  // The statement runs in a child process, so the abort ends that child and the test can examine
  // its signal and standard error.
  EXPECT_EXIT(fatal("raft log entry 7 cannot be applied"), ::testing::KilledBySignal(SIGABRT),
              "^raft log entry 7 cannot be applied\n$");
}

}  // namespace
}  // namespace korvand
