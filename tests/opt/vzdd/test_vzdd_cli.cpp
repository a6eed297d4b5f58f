#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct run_result {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class VzddCli : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vzdd_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }

    std::string bin() const { return std::string(VZ_BIN_DIR) + "/src/opt/vzdd/vzdd"; }

    run_result run(const std::string &exe, const std::string &args, const std::string &env = "")
    {
        std::string o = dir + "/out", e = dir + "/err";
        std::string cmd = env + " '" + exe + "' " + args + " </dev/null >'" + o + "' 2>'" + e + "'";
        int st = system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(o), slurp(e)};
    }
};

// The first line's tag is the byte order of the build that prints it.
const char *k_usage =
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    "vzdd v1.7.7.0 (2025-11-27) [big] - convert and copy a file [staic]\n"
#else
    "vzdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]\n"
#endif
    "notice: only exit status 0 means the whole job completed without errors\n"
    "\n"
    "usage: vzdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Stop at the first read error\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-4096] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-8192] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] vz_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

} // namespace

TEST_F(VzddCli, VersionWordPrintsTheVersionAlone)
{
    run_result r = run(bin(), "-v");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.7.7.0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(VzddCli, BadWordsPrintTheExactUsageText)
{
    // A word that is not an option is named first, and so is a word of a
    // list that names nothing; a bad value of a known word only gets the
    // usage.
    const struct {
        const char *args, *first;
    } cases[] = {{"nosuchword", "error: unknown word [nosuchword]\n"},
                 {"-v if=x", "error: unknown word [-v]\n"},
                 {"nokey=1", "error: unknown word [nokey]\n"},
                 {"cool_down=10", nullptr},
                 {"diff_mode=x", nullptr},
                 {"hash_mode=foo", "error: invalid arg [foo] in [hash_mode]\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(bin(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string want = c.first ? std::string(c.first) + k_usage : k_usage;
        EXPECT_EQ(r.err, want);
    }
}

struct status_case {
    const char *args;
    const char *err_has;
};

TEST_F(VzddCli, ExitStatusesNeverClaimSuccess)
{
    const status_case cases[] = {
        {"conv=notrunc,foo", "invalid arg [foo] in [conv]"},
        {"bs=5G", "invalid value for [bs]"},
        {"seek=-1M", "invalid value for [seek]"},
        {"seek=1X", "invalid value for [seek]"},
        // the words are fine, the job they make is not
        {"diff_mode=bs mbs=3k if=/dev/null of=/dev/null", "bs/hash_bs Must be a multiple"},
        {"diff_mode=bs mbs=0 if=/dev/null of=/dev/null", "hash_bs must > 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(bin(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Words and location options that would mean nothing are refused before
// anything is opened: status 1, a line naming the word, the output neither
// made nor touched.
TEST_F(VzddCli, MeaninglessWordsAndOptionsAreRefusedBeforeAnythingOpens)
{
    std::ofstream(dir + "/in") << std::string(100000, 'x');
    std::ofstream(dir + "/kept") << "PRECIOUS";
    const status_case cases[] = {
        {"if=IN 'of=OUT?bogus=1'", "unknown option [bogus]"},
        {"'if=IN?sector_size=abc' of=OUT", "invalid value for option [sector_size]"},
        {"'if=IN?vol_ix=1' of=OUT", "unknown option [vol_ix]"},
        {"if=IN 'of=OUT?mark'", "unknown option [mark]"},
        {"if=IN 'of=KEPT?bogus=1'", "unknown option [bogus]"},
        {"if=IN of=OUT sync_mode=manual", "invalid value for [sync_mode]"},
        {"if=IN bcount_mode=u16", "invalid value for [bcount_mode]"},
        {"if=IN hash_mode=md5 bs_count=0", "invalid value for [bs_count]"},
        {"if=IN of=KEPT diff_mode=bin diff_max_count=0", "invalid value for [diff_max_count]"},
        {"if=IN hash_mode=md5,sha9", "invalid arg [sha9] in [hash_mode]"},
    };
    for (const auto &c : cases) {
        std::string args = c.args;
        for (auto [word, path] : {std::pair<std::string, std::string>{"IN", dir + "/in"},
                                  {"OUT", dir + "/made"}, {"KEPT", dir + "/kept"}}) {
            for (size_t at; (at = args.find(word)) != std::string::npos;)
                args.replace(at, word.size(), path);
        }
        SCOPED_TRACE(args);
        run_result r = run(bin(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(access((dir + "/made").c_str(), F_OK), 0);
        EXPECT_EQ(access((dir + "/q").c_str(), F_OK), -1);
        EXPECT_EQ(slurp(dir + "/kept"), "PRECIOUS");
    }
}

TEST_F(VzddCli, LocationsWithPasswordsStayOffTheConsole)
{
    run_result r = run(bin(), "if=vzp://root:s3cretpw@host/dev/sda seek=1X", "VZ_SH_DBG=1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("s3cretpw"), std::string::npos) << r.err;
    // no remote driver in this build: an open failure
    r = run(bin(), "if=vzp://root:s3cretpw@host/dev/sda", "VZ_SH_DBG=1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("s3cretpw"), std::string::npos) << r.err;
}

TEST_F(VzddCli, IniBesideTheBinarySetsTheLogLevel)
{
    std::string exe = dir + "/vzdd";
    ASSERT_EQ(system(("cp '" + bin() + "' '" + exe + "'").c_str()), 0);
    struct {
        const char *level;
        bool dbg_logged;
    } cases[] = {{"dbg", true}, {"err", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        std::string log = dir + "/run_" + c.level + ".log";
        std::ofstream(dir + "/vzdd.ini") << "[log]\nlevel=" << c.level << "\nfile=" << log << "\n";
        run_result r = run(exe, "-v");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1.7.7.0\n");
        std::string text = slurp(log);
        EXPECT_EQ(text.find("ver=[1.7.7.0] date=[2025-11-27]") != std::string::npos, c.dbg_logged)
            << text;
    }
}

TEST_F(VzddCli, ConsoleShowsDebugOnlyWhenAsked)
{
    run_result quiet = run(bin(), "-v");
    EXPECT_EQ(quiet.err.find("ver=[1.7.7.0]"), std::string::npos);
    run_result loud = run(bin(), "-v", "VZ_SH_DBG=1");
    EXPECT_NE(loud.err.find("ver=[1.7.7.0]"), std::string::npos) << loud.err;
}

// The ini beside the tool names the log file (mode "w" empties it) and the
// plug-ins to load: it is read only from a regular file in a place that
// only root or we can write, as the plug-ins are; otherwise one line says
// why and the job runs without it. A named pipe in its place (no writer)
// must not hold the job up.
TEST_F(VzddCli, IniBesideTheToolIsReadOnlyFromASafePlace)
{
    std::string exe = dir + "/vzdd", ini = dir + "/vzdd.ini", log = dir + "/run.log";
    std::string plug = std::string(VZ_TEST_PLUG_DIR) + "/vz_test_plug.so";
    ASSERT_EQ(system(("cp '" + bin() + "' '" + plug + "' '" + dir + "/'").c_str()), 0);
    std::ofstream(dir + "/disk.img") << std::string(4096, 'd');
    const std::string text = "[log]\nlevel=dbg\nfile=" + log + "\n[bd_plugins_load]\n0 = " + dir + "/vz_test_plug.so\n";
    struct Case {
        const char *name;
        mode_t ini_mode, dir_mode;
        bool fifo, other_owner;
        const char *why;  // empty: read
    } cases[] = {
        {"safe", 0644, 0700, false, false, ""},
        {"written by others", 0666, 0700, false, false, "can be written by other users (mode 666)"},
        {"group-writable", 0664, 0700, false, false, "(mode 664)"},
        {"folder written by others", 0644, 0777, false, false, "folder [" "" "/tmp"},
        {"named pipe", 0644, 0700, true, false, "not a regular file"},
        {"another owner", 0644, 0700, false, true, "belongs to another user (uid 65534)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(ini.c_str());
        unlink(log.c_str());
        if (c.fifo) {
            ASSERT_EQ(mkfifo(ini.c_str(), c.ini_mode), 0);
        } else {
            std::ofstream(ini) << text;
            ASSERT_EQ(chmod(ini.c_str(), c.ini_mode), 0);
        }
        if (c.other_owner) {
            if (geteuid() != 0)
                continue;
            ASSERT_EQ(chown(ini.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        run_result r = run(exe, "if=vzbad://" + dir + "/disk.img of=/dev/null", "timeout 20");
        run_result plain = run(exe, "if=" + dir + "/disk.img of=/dev/null", "timeout 20");
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        EXPECT_EQ(plain.status, 0) << plain.err;
        if (!*c.why) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
            EXPECT_NE(slurp(log).find("ver=[1.7.7.0]"), std::string::npos);
            continue;
        }
        // without the list the plug-in's scheme is unknown
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(ini + " refused: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(plain.err.find(c.why), std::string::npos) << plain.err;
        EXPECT_EQ(access(log.c_str(), F_OK), -1);
    }
}

// A malformed log setting is a malformed word: status 1 before anything
// runs, the log file it names left as it was.
TEST_F(VzddCli, MalformedLogSettingsEndTheRunBeforeItStarts)
{
    std::string exe = dir + "/vzdd", log = dir + "/kept.log";
    ASSERT_EQ(system(("cp '" + bin() + "' '" + exe + "'").c_str()), 0);
    struct Case {
        const char *line, *told;
    } cases[] = {
        {"level=loud", "error: invalid level [loud]"},
        {"level=", "error: invalid level []"},
        {"file_mode=x", "[log.file_mode]"},
        {"max_num_file=4294967299", "[log.max_num_file]"},
        {"file_size=5G", "[log.file_size]"},
        {"file_size=1k", "must>=2048"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(log) << "keep\n";
        std::ofstream(dir + "/vzdd.ini") << "[log]\n" << c.line << "\nfile=" << log << "\n";
        run_result r = run(exe, "if=/dev/zero of=" + dir + "/z count=1");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
        EXPECT_EQ(slurp(log), "keep\n");
        EXPECT_EQ(access((dir + "/z").c_str(), F_OK), -1);
    }
}

// vz_client.ini is read for every job (its time-outs): a named pipe in its
// place must not hold up a job that uses no session.
TEST_F(VzddCli, ClientIniAsANamedPipeHoldsNothingUp)
{
    ASSERT_EQ(mkfifo((dir + "/vz_client.ini").c_str(), 0600), 0);
    std::ofstream(dir + "/in") << "data";
    run_result r = run(bin(), "if=" + dir + "/in of=" + dir + "/o", "VZ_ENV_CONF_DIR=" + dir + " timeout 20");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir + "/o"), "data");
}

// A log output that cannot be used is one warning on the console; the job
// runs and ends 0 all the same, and a FIFO never holds it up.
TEST_F(VzddCli, UnusableLogOutputIsToldAndTheJobRuns)
{
    std::string exe = dir + "/vzdd";
    ASSERT_EQ(system(("cp '" + bin() + "' '" + exe + "'").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.log").c_str(), 0600), 0);
    std::ofstream(dir + "/reg") << "x";
    std::ofstream(dir + "/text.pcap") << "not a capture file";
    const std::string cases[] = {dir + "/fifo.log", dir + "/reg/under.log", dir, "/dev/full", dir + "/text.pcap"};
    for (const auto &log : cases) {
        SCOPED_TRACE(log);
        std::ofstream(dir + "/vzdd.ini") << "[log]\nlevel=dbg\nfile_mode=a\nfile=" << log << "\n";
        run_result r = run(exe, "if=/dev/zero of=" + dir + "/z bs=4096 count=2", "timeout 20");
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = r.err.find("warning: log file [" + log + "] not opened: ");
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not opened", r.err.find("not opened") + 1), std::string::npos) << r.err;
        EXPECT_EQ(slurp(dir + "/z"), std::string(8192, '\0'));
    }
    EXPECT_EQ(slurp(dir + "/text.pcap"), "not a capture file");
}

// One line past the loader's limit costs that line alone, told once with
// its number: the log settings around it still hold.
TEST_F(VzddCli, OverlongIniLineIsSkippedWithOneWarning)
{
    std::string exe = dir + "/vzdd", log = dir + "/run.log";
    ASSERT_EQ(system(("cp '" + bin() + "' '" + exe + "'").c_str()), 0);
    std::ofstream(dir + "/vzdd.ini") << "[log]\nlevel=dbg\nnote=" << std::string(2000, 'n') << "\nfile=" << log
                                     << "\n";
    run_result r = run(exe, "-v");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string told = "line 3 is longer than 1022 characters: skipped";
    size_t at = r.err.find(told);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(told, at + 1), std::string::npos) << r.err;
    EXPECT_NE(slurp(log).find("ver=[1.7.7.0]"), std::string::npos);
}
