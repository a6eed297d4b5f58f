// The connection kinds that are not sockets: standard streams, named pipes
// and a serial line (a pty pair here), each moving bytes exactly and each
// stopped or timed out like a socket.
#include "libnet/net_inter.h"

#include <stdio.h>
#include <termios.h>

#include "libpal/os/os_pipe.h"
#include "net_test_env.h"

namespace {

// Puts pipes in place of standard input and output for the life of the
// record; gtest writes nothing while a test body runs without failures,
// and expectations are checked only after the streams are back.
struct stdio_swap {
    int saved_in = -1, saved_out = -1;
    int feed = -1;  // write end of our standard input
    int drain = -1; // read end of our standard output
    stdio_swap()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        fflush(stdout);
        saved_in = dup(0);
        saved_out = dup(1);
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(out[1]);
        feed = in[1];
        drain = out[0];
    }
    void restore()
    {
        if (saved_in < 0)
            return;
        fflush(stdout);
        dup2(saved_in, 0);
        dup2(saved_out, 1);
        close(saved_in);
        close(saved_out);
        saved_in = saved_out = -1;
    }
    ~stdio_swap()
    {
        restore();
        if (feed >= 0)
            close(feed);
        if (drain >= 0)
            close(drain);
    }
};

TEST(NetStdio, MovesBytesAndReportsWhatWasWritten)
{
    auto data = nt::pattern(200000, 11);
    std::vector<uint8_t> back(data.size()), got(data.size() + 10);
    ssize_t wr, rd, rd_end, wr_broken;
    int code_end;
    {
        stdio_swap s;
        ASSERT_GE(s.feed, 0);
        net_conn nc{};
        nc.read_timeout = 5000;
        net_open_stdio(&nc);
        // our output, read back by a thread: the pipe holds less than we send
        std::thread reader([&] {
            size_t off = 0;
            while (off < back.size()) {
                ssize_t n = read(s.drain, back.data() + off, back.size() - off);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
        });
        wr = net_write(&nc, data.data(), data.size());
        reader.join();
        std::thread writer([&] {
            (void)nt::write_all_fd(s.feed, data.data(), data.size());
            close(s.feed);
            s.feed = -1;
        });
        rd = net_read(&nc, got.data(), got.size());
        writer.join();
        rd_end = net_read(&nc, got.data(), 1);
        code_end = nc.errp.code;
        // nobody reads standard output any more: what went out is told
        close(s.drain);
        s.drain = -1;
        wr_broken = net_write(&nc, data.data(), 10);
        net_close(&nc);
        s.restore();
    }
    EXPECT_EQ(wr, (ssize_t)data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(rd, (ssize_t)data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_EQ(rd_end, -1);
    EXPECT_EQ(code_end, VERR_NET_CONNECTION_RESET);
    EXPECT_EQ(wr_broken, -1);
}

TEST(NetStdio, ABlockedReadIsStopped)
{
    ssize_t r;
    int code;
    uint64_t spent;
    {
        stdio_swap s;
        ASSERT_GE(s.feed, 0);
        net_conn nc{};
        net_abort ab{};
        nc.read_timeout = 60000;
        nc.abort = &ab;
        net_open_stdio(&nc);
        std::thread t([&] {
            usleep(300000);
            net_abort_raise(&ab);
        });
        uint64_t t0 = nt::now_ms();
        char b[8];
        r = net_read(&nc, b, sizeof(b));
        spent = nt::now_ms() - t0;
        code = nc.errp.code;
        t.join();
        s.restore();
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(code, VERR_USER_CANCELLED);
    EXPECT_LT(spent, 1300u);
}

TEST(NetPipe, ServerAndClientExchangeBothWays)
{
    std::string dir = nt::path("pipes");
    mkdir(dir.c_str(), 0700);
    os_name_pipe_set_dir(dir.c_str());
    net_conn srv{}, cli{};
    srv.read_timeout = cli.read_timeout = 10000;
    int srv_r = -2;
    std::thread st([&] { srv_r = net_open_pipe_srv(&srv, "vzt"); });
    int cli_r = -1;
    for (int i = 0; i < 200 && (cli_r = net_open_pipe_cli(&cli, "vzt")) != 0; i++)
        usleep(10000);
    st.join();
    ASSERT_EQ(srv_r, 0) << errp_msg(&srv.errp);
    ASSERT_EQ(cli_r, 0) << errp_msg(&cli.errp);
    EXPECT_EQ(srv.type, NET_PIPE_SRV_TYPE);
    EXPECT_EQ(cli.type, NET_PIPE_CLI_TYPE);

    auto up = nt::pattern(1 << 20, 1), down = nt::pattern(1 << 20, 2);
    std::vector<uint8_t> got_up(up.size()), got_down(down.size());
    std::thread s2([&] {
        EXPECT_EQ(net_read(&srv, got_up.data(), got_up.size()), (ssize_t)up.size());
        EXPECT_EQ(net_write(&srv, down.data(), down.size()), (ssize_t)down.size());
    });
    EXPECT_EQ(net_write(&cli, up.data(), up.size()), (ssize_t)up.size());
    EXPECT_EQ(net_read(&cli, got_down.data(), got_down.size()), (ssize_t)down.size());
    s2.join();
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);

    // a read the client never answers is stopped by the abort record
    net_abort ab{};
    srv.abort = &ab;
    std::thread t([&] {
        usleep(300000);
        net_abort_raise(&ab);
    });
    uint64_t t0 = nt::now_ms();
    char b[4];
    EXPECT_EQ(net_read(&srv, b, sizeof(b)), -1);
    EXPECT_EQ(srv.errp.code, VERR_USER_CANCELLED);
    EXPECT_LT(nt::now_ms() - t0, 1300u);
    t.join();

    // the client goes: the server's read ends with what came
    EXPECT_EQ(net_write(&cli, "end", 3), 3);
    net_close(&cli);
    srv.abort = nullptr;
    EXPECT_EQ(net_read(&srv, b, sizeof(b)), 3);
    EXPECT_EQ(srv.closed, 1);
    net_close(&srv);
    os_name_pipe_set_dir(nullptr);
}

struct pty_pair {
    int master = -1;
    std::string slave;
    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = ptsname(master);
    }
    ~pty_pair()
    {
        if (master >= 0)
            close(master);
    }
};

TEST(NetSerial, PtyLineCarriesBinaryBytesExactly)
{
    pty_pair p;
    ASSERT_FALSE(p.slave.empty());
    net_conn nc{};
    nc.read_timeout = 10000;
    ASSERT_EQ(net_open_serial(&nc, p.slave.c_str(), 38400), 0) << errp_msg(&nc.errp);
    EXPECT_EQ(nc.type, NET_SERIAL_TYPE);
    // every byte value, the ones a terminal would edit or translate included
    std::vector<uint8_t> data(64 << 10);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + (i >> 8));
    std::vector<uint8_t> got(data.size()), back(data.size());
    std::thread t([&] {
        nt::write_all_fd(p.master, data.data(), data.size());
        size_t off = 0;
        while (off < back.size()) {
            ssize_t n = read(p.master, back.data() + off, back.size() - off);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
    });
    EXPECT_EQ(net_read(&nc, got.data(), got.size()), (ssize_t)got.size());
    EXPECT_EQ(net_write(&nc, data.data(), data.size()), (ssize_t)data.size());
    t.join();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(back == data);

    // a silent line: the read time-out is a failure
    nc.read_timeout = 500;
    uint64_t t0 = nt::now_ms();
    char b[4];
    EXPECT_EQ(net_read(&nc, b, sizeof(b)), -1);
    EXPECT_EQ(nc.errp.code, VERR_TIMEOUT);
    EXPECT_GE(nt::now_ms() - t0, 480u);
    EXPECT_EQ(net_close(&nc), 0);
}

TEST(NetSerial, UnknownRateIsRefused)
{
    pty_pair p;
    ASSERT_FALSE(p.slave.empty());
    net_conn nc{};
    EXPECT_EQ(net_open_serial(&nc, p.slave.c_str(), 12345), -1);
    EXPECT_NE(nc.errp.code, 0);
}

} // namespace
