// The image driver at the block layer: which paths it takes, its refusals,
// and the EWF writer's rules (in order only, never over an image without
// truncation, write-only opens), checked with ewfverify and ewfinfo.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "bd_test_env.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_smif2.h"
#include "libpal/os/os_file.h"

namespace {

// Gives the command's exit status, or 128 when it did not end by a normal exit, so a killed tool
// cannot pass for a success.
int sh(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Collects the command's standard output. Error output is included only if the command redirects
// it, the exit status is dropped, and a failed popen gives an empty string.
std::string run_out(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    if (f)
        pclose(f);
    return out;
}

constexpr uint32_t kNew = OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | BD_O_PROBE;

// Clears the error record before each open, so tests can declare it uninitialised and reuse it
// without reading the reason of an earlier refusal. The caller closes the device returned.
bd_dev *open_dev(const std::string &path, uint32_t flags, errp_rec *e)
{
    *e = {};
    return bd_open2s(path.c_str(), flags, NULL, e);
}

// Each byte depends only on its position, so data that lands at a wrong offset shows up in a
// comparison.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)bdt_byte(i);
    return s;
}

// The driver depends on the flags as well as the name: a ".vmdk" goes to this driver when opened
// read-only and to BD_DRV_VMDK2 when opened for writing. A URL goes to the curl driver whatever
// its extension.
TEST(BdSmif, WhichPathsItTakes)
{
    struct Case {
        const char *path;
        uint32_t flags;
        int type;
    };
    const Case cases[] = {
        {"/d/a.E01", OS_O_RDONLY, BD_DRV_SMIF},   {"/d/a.e01", OS_O_RDONLY, BD_DRV_SMIF},
        {"/d/a.Ex01", OS_O_RDONLY, BD_DRV_SMIF},  {"/d/a.L01", OS_O_RDONLY, BD_DRV_SMIF},
        {"/d/a.s01", OS_O_RDONLY, BD_DRV_SMIF},   {"/d/a.001", OS_O_RDONLY, BD_DRV_SMIF},
        {"/d/a.000", OS_O_RDONLY, BD_DRV_SMIF},   {"/d/a.vhd", OS_O_RDONLY, BD_DRV_SMIF},
        {"/d/a.VHDX", OS_O_RDONLY, BD_DRV_SMIF},  {"/d/a.qcow3", OS_O_RDONLY, BD_DRV_SMIF},
        {"/d/a.vmdk", OS_O_RDONLY, BD_DRV_SMIF},  {"/d/a.vmdk", OS_O_RDWR, BD_DRV_VMDK2},
        {"/d/a.e02", OS_O_RDONLY, BD_DRV_FILE},   {"/d/a.raw", OS_O_RDONLY, BD_DRV_FILE},
        {"/d/a.vdi", OS_O_RDONLY, BD_DRV_VDI},    {"http://h/a.E01", OS_O_RDONLY, BD_DRV_CURL},
    };
    for (const Case &c : cases) {
        bd_drv *d = bd_drv_probe(c.path, c.flags);
        // A path no driver takes counts as type 0, so it fails the comparison with its name
        // printed instead of dereferencing null.
        EXPECT_EQ(d ? d->type : 0, c.type) << c.path;
    }
}

TEST(BdSmif, FormatTables)
{
    // The lookups below go straight to the tables without opening a device first, so the set-up is
    // called here.
    libyal_smif_init();
    struct Case {
        const char *path;
        const char *name;
    };
    for (Case c : {Case{"/x/y.E01", "ewf"}, Case{"/x/y.lx01", "ewf"}, Case{"/x/y.vhdx", "vhdi"},
                   Case{"/x/y.001", "smraw"}, Case{"/x/y.qcow", "qcow"}, Case{"/x/y.VMDK", "vmdk"}}) {
        const smif_ops *o = smif_ops_find(c.path);
        ASSERT_NE(o, nullptr) << c.path;
        EXPECT_STREQ(o->name, c.name);
    }
    EXPECT_EQ(smif_ops_find("/x/y.vdi"), nullptr);
    char pats[512];
    // Every pattern has a leading semicolon, the first one too, so the list can be appended to
    // another. This check has to come before the loop below, which registers a further pattern.
    EXPECT_STREQ(smif_ops_patterns(pats, sizeof pats),
                 ";*.qcow;*.qcow2;*.qcow3;*.000;*.001;*.s01;*.e01;*.ex01;*.l01;*.lx01;*.vhd;*.vhdx;*.vmdk");
    // The text up to and including the first colon is dropped and the space after it stays.
    // Without a colon the message comes back whole.
    EXPECT_STREQ(smif_skip_prefix("libewf_handle_open: unable to open"), " unable to open");
    EXPECT_STREQ(smif_skip_prefix("no colon"), "no colon");
    // Registered for good: it must outlive this test.
    static smif_ops extra = {};
    extra.name = "extra";
    extra.patterns = "*.extra";
    // Five slots are already held by qcow, smraw, ewf, vhdi and vmdk, so the count starts at 5.
    // The same entry may be registered repeatedly, and once the slots are full the next call
    // returns -1.
    for (int i = 5; i < SMIF_OPS_SLOTS; i++)
        EXPECT_EQ(smif_ops_register(&extra), 0);
    EXPECT_EQ(smif_ops_register(&extra), -1);
}

TEST(BdSmif, Refusals)
{
    errp_rec e;
    std::ofstream(bdt_path("junk.vhd"), std::ios::binary) << std::string(4096, 'j');
    EXPECT_EQ(open_dev(bdt_path("junk.vhd"), OS_O_RDWR | BD_O_PROBE, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "Only read-only operations are supported");
    // The library's own reason, without its function name.
    EXPECT_EQ(open_dev(bdt_path("junk.vhd"), OS_O_RDONLY | BD_O_PROBE, &e), nullptr);
    EXPECT_EQ(std::string(errp_msg(&e)).find("libvhdi_"), std::string::npos) << errp_msg(&e);
    // Guards against a prefix removal that leaves nothing of the message.
    EXPECT_GT(strlen(errp_msg(&e)), 5u);
    // An empty pack_level is an error, with the text "url param pack_level= invalid", unlike an
    // empty header option, which EwfWriterRules shows to be accepted. The file is removed before
    // each try so that a leftover image cannot cause the refusal.
    for (const char *lvl : {"3", "-1", "x", ""}) {
        sh("rm -f " + bdt_path("p.E01"));
        EXPECT_EQ(open_dev(bdt_path("p.E01") + "?pack_level=" + lvl, kNew, &e), nullptr) << lvl;
        EXPECT_EQ(std::string(errp_msg(&e)), std::string("url param pack_level=") + lvl + " invalid");
    }
    // Both opens fail on their flags: the writer cannot continue an image, and without OS_O_CREAT
    // it has nothing to create.
    EXPECT_EQ(open_dev(bdt_path("p.E01"), OS_O_RDWR | OS_O_APPEND | BD_O_PROBE, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "This format does not support resume");
    EXPECT_EQ(open_dev(bdt_path("p.E01"), OS_O_RDWR | BD_O_PROBE, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "Only supports creating and writing files");
}

// Write-only opens write; writes go in order; the digests are those of the
// bytes the image holds; an empty header option sets nothing.
TEST(BdSmif, EwfWriterRules)
{
    errp_rec e;
    std::string data = pattern(200 * 1024);
    std::string img = bdt_path("w.E01");
    // The wildcard also removes further segment files (".E02" and on) that an earlier run may have
    // left beside the first.
    sh("rm -f " + bdt_path("w.E0*"));
    bd_dev *d = open_dev(img + "?case_number=&examiner=Ann&fsize=204800",
                         OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC | BD_O_PROBE, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    EXPECT_EQ(bd_size(d), 0);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.drv_type, "ewf");
    // 100000 is not a multiple of 512, so the writer must accept a write that ends inside a sector
    // and go on from that byte.
    ASSERT_EQ(bd_pwrite(d, &data[0], 100000, 0), 100000);
    EXPECT_EQ(bd_pwrite(d, &data[0], 512, 512), -1);  // back
    EXPECT_NE(std::string(bd_last_error(d)).find("written in order"), std::string::npos) << bd_last_error(d);
    EXPECT_EQ(bd_pwrite(d, &data[0], 512, 200000), -1);  // a gap
    // The two refused writes must leave the position at 100000. The remaining 104800 bytes then
    // complete the 204800, and the digests checked below would differ if any refused byte had been
    // counted.
    ASSERT_EQ(bd_pwrite(d, &data[100000], (uint32_t)data.size() - 100000, 100000), (int)data.size() - 100000);
    EXPECT_EQ(bd_size(d), (int64_t)data.size());
    ASSERT_EQ(bd_ioctl(d, BLOCK_SET_END, NULL, 0), 0);
    // This offset is the next one in order, so the refusal comes from the image being finished,
    // not from the order rule.
    EXPECT_EQ(bd_pwrite(d, &data[0], 512, (int64_t)data.size()), -1);  // finished
    EXPECT_EQ(bd_close(d), 0);

    EXPECT_EQ(sh("ewfverify -q " + img + " >/dev/null 2>&1"), 0);
    std::string info_text = run_out("ewfinfo " + img + " 2>&1");
    std::ofstream(bdt_path("w.raw"), std::ios::binary) << data;
    // md5sum prints 32 hex digits and then the file name, and sha1sum prints 40, hence the cuts.
    // Digests of the plain data from separate tools are compared with those ewfinfo reports for
    // the image.
    std::string md5 = run_out("md5sum " + bdt_path("w.raw")).substr(0, 32);
    std::string sha1 = run_out("sha1sum " + bdt_path("w.raw")).substr(0, 40);
    EXPECT_NE(info_text.find(md5), std::string::npos) << info_text;
    EXPECT_NE(info_text.find(sha1), std::string::npos) << info_text;
    EXPECT_NE(info_text.find("Examiner name:\t\tAnn"), std::string::npos) << info_text;
    EXPECT_EQ(info_text.find("Case number"), std::string::npos) << info_text;

    // Read back through the driver; reads stop at the end.
    d = open_dev(img, OS_O_RDONLY | BD_O_PROBE, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    EXPECT_EQ(bd_size(d), (int64_t)data.size());
    // The buffer is 100 bytes longer than the disk, so the read asks for 204900 bytes and must
    // return 204800.
    std::string got(data.size() + 100, '\0');
    EXPECT_EQ(bd_pread(d, &got[0], (uint32_t)got.size(), 0), (int)data.size());
    EXPECT_TRUE(got.substr(0, data.size()) == data);
    EXPECT_EQ(bd_pread(d, &got[0], 100, (int64_t)data.size()), 0);
    EXPECT_EQ(bd_pwrite(d, &got[0], 100, 0), -1);
    bd_close(d);
}

// The open a copy's retry makes (no truncation) must not delete or restart
// the image written so far.
TEST(BdSmif, ReopenNeverDestroysTheImage)
{
    errp_rec e;
    std::string data = pattern(64 * 1024);
    std::string img = bdt_path("k.E01");
    sh("rm -f " + bdt_path("k.E0*"));
    bd_dev *d = open_dev(img, kNew, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    ASSERT_EQ(bd_pwrite(d, &data[0], (uint32_t)data.size(), 0), (int)data.size());
    // No BLOCK_SET_END is sent here, so closing alone has to finish the image. The ewfverify run
    // below depends on that, and the bytes kept for comparison must be taken after the close.
    ASSERT_EQ(bd_close(d), 0);
    std::vector<uint8_t> before = bdt_read_file(img);
    // OS_O_CREAT without OS_O_TRUNC must fail when the image exists, and the comparison that
    // follows proves that not a byte of it changed.
    EXPECT_EQ(open_dev(img, OS_O_RDWR | OS_O_CREAT | BD_O_PROBE, &e), nullptr);
    EXPECT_EQ(e.code, VERR_ALREADY_EXISTS);
    EXPECT_TRUE(bdt_read_file(img) == before);
    EXPECT_EQ(sh("ewfverify -q " + img + " >/dev/null 2>&1"), 0);
    // The path without its extension names the same image.
    EXPECT_EQ(open_dev(bdt_path("k.e01"), OS_O_RDWR | OS_O_CREAT | BD_O_PROBE, &e), nullptr);
    // Only "k.E01" was written, yet asking for "k.e01" is refused too, so the check for an
    // existing image does not rest on the exact spelling of the extension.
    EXPECT_EQ(e.code, VERR_ALREADY_EXISTS);
}

}  // namespace
