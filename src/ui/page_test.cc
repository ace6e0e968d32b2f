/*
 * Checks that the embedded page matches its source file and that rebranding replaces every
 * occurrence of the name.
 */
#include "ui/page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::ui {
namespace {

// VELMORA_PAGE_SOURCE is a path given by the build. Binary mode keeps the bytes exact, and an
// empty read fails instead of matching.
TEST(Page, EmbeddedBytesAreTheSourceFile) {
  std::ifstream in(VELMORA_PAGE_SOURCE, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  ASSERT_FALSE(file.str().empty());
  EXPECT_EQ(PageHTML(), file.str());
  EXPECT_TRUE(PageHTML().starts_with("<!DOCTYPE html>") || PageHTML().starts_with("<!doctype html>"));
}

TEST(BrandPage, ReplacesOnlyForAnotherName) {
  // Non-ASCII text around the name must come through unchanged.
  const std::string page = "<title>Velmora</title><p>使用你的Velmora账号</p>";
  EXPECT_EQ(BrandPage(page, "Velmora"), page);
  EXPECT_EQ(BrandPage(page, ""), page);
  EXPECT_EQ(BrandPage(page, "Corvane"), "<title>Corvane</title><p>使用你的Corvane账号</p>");
  // The real page: every occurrence goes, nothing else changes.
  std::string branded = BrandPage(PageHTML(), "Corvane");
  EXPECT_EQ(branded.find("Velmora"), std::string::npos);
  EXPECT_NE(branded.find("<title>Corvane</title>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::ui
