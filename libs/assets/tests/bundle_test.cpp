/*
 * Checks which entries of a file list count as bundle files, which names are required, and how
 * listed sizes add up. files() turns bare names into entries and bundle_names() drains a
 * BundleFiles walk back into names, so a case reads as names in, names out. The size test fills an
 * Index by hand instead, because there the byte counts matter.
 */
#include "velmora/assets/bundle.hpp"

#include <gtest/gtest.h>

namespace velmora::assets {
namespace {

std::vector<FileEntry> files(std::initializer_list<const char*> names) {
    std::vector<FileEntry> out;
    std::uint64_t size = 1;
    for (const char* n : names) out.push_back({n, "x", size++});
    return out;
}

std::vector<std::string> bundle_names(const std::vector<FileEntry>& list) {
    std::vector<std::string> out;
    BundleFiles walk(list);
    while (const FileEntry* f = walk.next_bundle_file()) out.push_back(f->name);
    return out;
}

TEST(BundleFilesTest, SelectsAndOrdersBundleFiles) {
    struct Case {
        std::vector<FileEntry> list;
        std::vector<std::string> expected;
    };
    // List order is kept and duplicates stay. A core name displaces its plain counterpart for
    // metadata and front, while side.png and side_core.png are both kept. The .png ending of an
    // _ext name matches regardless of case but the start does not: side_extX.PNG is in,
    // FRONT_EXT.png is out.
    const std::vector<Case> cases = {
        {files({"metadata.json", "x.txt", "core_metadata.json"}), {"core_metadata.json"}},
        {files({"metadata.json"}), {"metadata.json"}},
        {files({"manifest.json", "front.png", "metadata.json"}),
         {"manifest.json", "front.png", "metadata.json"}},
        {files({"front.png", "front_core.png"}), {"front_core.png"}},
        {files({"side.png", "side_core.png", "Side.png"}), {"side.png", "side_core.png"}},
        {files({"front_ext1.png", "side_extX.PNG", "front_extra.pNg", "FRONT_EXT.png"}),
         {"front_ext1.png", "side_extX.PNG", "front_extra.pNg"}},
        {files({"front_ext", "front_ext.pn", "front_ext.pngx", "front_ext.png.bak",
                "front_ext.jpeg"}),
         {}},
        {files({"front_ext/a.png", "side_ext/.png", "front_ext/..", "front_ext.png/"}),
         {"front_ext/a.png", "front_ext.png/"}},
        {files({"back.png", "other.json", "thumb.png"}), {}},
        {files({"front.png", "front.png"}), {"front.png", "front.png"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bundle_names(c.list), c.expected);
    }
}

TEST(BundleFilesTest, RequiredNamesAndFallbacks) {
    const auto list = files({"front.png", "manifest.json", "metadata.json", "core_metadata.json"});
    // The result does not follow list order: front.png is listed first and comes back last.
    EXPECT_EQ(required_files(list),
              (std::vector<std::string_view>{"core_metadata.json", "manifest.json", "front.png"}));
    EXPECT_TRUE(required_files({}).empty());
    // The second name is the fallback when the first is not listed; nullopt means neither is.
    EXPECT_EQ(find_file_entry(list, "front_core.png", "front.png"), "front.png");
    EXPECT_EQ(find_file_entry(list, "core_metadata.json", "metadata.json"), "core_metadata.json");
    EXPECT_EQ(find_file_entry(files({"a"}), "front_core.png", "front.png"), std::nullopt);
}

TEST(BundleFilesTest, TotalCountsListedSizesOfBundleFilesOnly) {
    Index index;
    index.devices["a"].files = {
        {"front.png", "x", 100}, {"notes.txt", "x", 5000}, {"side.png", "x", 20}};
    index.devices["b"].files = {{"metadata.json", "x", 3}, {"core_metadata.json", "x", 7}};
    index.devices["c"];
    // 100 + 20 from a, plus 7 from b, whose metadata.json gives way to core_metadata.json; c adds
    // nothing.
    EXPECT_EQ(sync_total_bytes(index), 127u);
    index.devices["d"].files = {{"front.png", "x", UINT64_MAX}};
    // The sum stops at the maximum, where wrapping around would have given 126.
    EXPECT_EQ(sync_total_bytes(index), UINT64_MAX);
}

}  // namespace
}  // namespace velmora::assets
