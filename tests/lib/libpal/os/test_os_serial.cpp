/*
 * Checks the serial port calls against a pseudo-terminal instead of real hardware. The fixture
 * opens the pair and puts the slave in raw mode; each test then opens the slave again by name
 * through the code under test. Bytes written to the master arrive as serial input, and bytes sent
 * by the port are read back from it. Both descriptors live in the fixture, which closes them after
 * the test.
 */
#include "libpal/os/os_serial.h"

#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// A pty pair stands in for a serial line: the master is the far end.
class OsSerial : public ::testing::Test {
protected:
    // -1 means not open, so TearDown can run after a SetUp that failed halfway.
    int master = -1, slave = -1;
    char name[256] = {};
    void SetUp() override {
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        struct termios t;
        ASSERT_EQ(0, tcgetattr(slave, &t));
        // In canonical mode input is held back until a newline, and echo would return bytes to the
        // master.
        cfmakeraw(&t);
        ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &t));
    }
    void TearDown() override {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

TEST_F(OsSerial, EveryRateIsAppliedToTheDevice) {
    struct {
        int rate;
        speed_t speed;
    } cases[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
                 {2400, B2400},   {1200, B1200},   {300, B300}};
    for (auto c : cases) {
        int fd = os_serial_open(name, c.rate);
        ASSERT_GT(fd, 0) << c.rate;
        EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
        struct termios t;
        // Both descriptors refer to the same terminal, so settings made through fd can be read
        // through slave.
        ASSERT_EQ(0, tcgetattr(slave, &t));
        EXPECT_EQ(c.speed, cfgetospeed(&t)) << c.rate;
        EXPECT_EQ(c.speed, cfgetispeed(&t)) << c.rate;
        EXPECT_EQ(0, os_serial_close(fd));
    }
}

TEST_F(OsSerial, BadRateOrPathGivesZero) {
    EXPECT_EQ(0, os_serial_open(name, 115200));
    EXPECT_EQ(0, os_serial_open(name, 0));
    EXPECT_EQ(0, os_serial_open("/nonexistent/tty", 9600));
    EXPECT_EQ(0, os_serial_open("/dev/null", 9600));  // not a terminal
}

TEST_F(OsSerial, ReadWriteAndSilentLine) {
    int fd = os_serial_open(name, 9600);
    ASSERT_GT(fd, 0);
    char b[16] = {};
    EXPECT_EQ(0, os_serial_read(fd, b, sizeof(b), 50));  // silent line

    ASSERT_EQ(5, write(master, "hello", 5));
    // Fewer bytes than asked: the line goes quiet, what came is returned.
    EXPECT_EQ(5, os_serial_read(fd, b, sizeof(b), 50));
    EXPECT_EQ("hello", std::string(b, 5));

    ASSERT_EQ(6, write(master, "abcdef", 6));
    EXPECT_EQ(4, os_serial_read(fd, b, 4, 50));
    EXPECT_EQ("abcd", std::string(b, 4));
    // The previous read took four of six bytes; the remaining "ef" must still be queued.
    EXPECT_EQ(2, os_serial_read(fd, b, 4, 50));

    EXPECT_EQ(3, os_serial_write(fd, "xyz", 3));
    char m[8] = {};
    EXPECT_EQ(3, read(master, m, sizeof(m)));
    EXPECT_EQ("xyz", std::string(m, 3));
    EXPECT_EQ(-1, os_serial_write(-1, "x", 1));
    EXPECT_EQ(0, os_serial_close(fd));
}

TEST_F(OsSerial, FailedWaitOrReadGivesMinusOne) {
    char b[4];
    // A duplicate closed at once gives a descriptor number that was valid but no longer is.
    int gone = dup(slave);
    ASSERT_GE(gone, 0);
    close(gone);
    EXPECT_EQ(-1, os_serial_read(gone, b, sizeof(b), 10));
    EXPECT_EQ(-1, os_serial_read(-1, b, sizeof(b), 10));
    // the far end hung up: end of data, nothing read, no hang
    int fd = os_serial_open(name, 9600);
    ASSERT_GT(fd, 0);
    close(master);
    // Keeps TearDown from closing the master a second time.
    master = -1;
    EXPECT_LE(os_serial_read(fd, b, sizeof(b), 5000), 0);
    os_serial_close(fd);
}

}  // namespace
