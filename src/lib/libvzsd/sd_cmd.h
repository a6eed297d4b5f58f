#pragma once
// Command codes of the remote protocol and the control codes that the
// exchanges themselves use.

enum vzsd_cmd {
    VZSD_CMD_LOGIN = 1,
    VZSD_CMD_EXIT = 2,
    VZSD_CMD_LSBLK = 3,
    VZSD_CMD_INFO = 4,
    VZSD_CMD_STATFS = 5,
    VZSD_CMD_STAT_OLD = 6,
    VZSD_CMD_STAT = 7,
    VZSD_CMD_IOCTL2 = 8,
    VZSD_CMD_SET_XATTR = 9,
    VZSD_CMD_OPEN = 10,
    VZSD_CMD_CLOSE = 11,
    VZSD_CMD_READ = 12,
    VZSD_CMD_WRITE = 13,
    VZSD_CMD_FLUSH = 14,
    VZSD_CMD_SEEK = 15,
    VZSD_CMD_SET_SIZE = 16,
    VZSD_CMD_DISK_INFO = 19,
    VZSD_CMD_IOCTL = 20,
    VZSD_CMD_FSTAT_OLD = 21,
    VZSD_CMD_SET_TIMES_OLD = 22,
    VZSD_CMD_LOCK = 23,
    VZSD_CMD_WOPEN = 24,
    VZSD_CMD_OPEN2 = 25,
    VZSD_CMD_FSTAT = 26,
    VZSD_CMD_SET_TIMES = 27,
    VZSD_CMD_STAT2 = 28,
    VZSD_CMD_PREAD = 29,
    VZSD_CMD_PWRITE = 30,
    VZSD_CMD_OPENDIR = 41,
    VZSD_CMD_READDIR_OLD = 42,
    VZSD_CMD_CLOSEDIR = 43,
    VZSD_CMD_READDIR = 44,
    VZSD_CMD_OPENDIR2 = 45,
    VZSD_CMD_PWRITEX = 50,
    VZSD_CMD_KEY_LOGIN1 = 90,
    VZSD_CMD_KEY_LOGIN2 = 91,
};

// Handle control codes (command 20) used here.
#define VZSD_IOCTL_SET_PACK 10001
#define VZSD_IOCTL_PING 10002

// Context codes of the second control channel (command 8).
#define VZSD_IOCTL2_CTX_ATTACH_ARM 101
#define VZSD_IOCTL2_CTX_GET_ID 102
#define VZSD_IOCTL2_GET_LAST_CMD_IDX 103
#define VZSD_IOCTL2_ATTACH_CTX 104
#define VZSD_IOCTL2_ATTACH_CTX_REPLY 105
#define VZSD_IOCTL2_CTX_RUN_STATUS 106
#define VZSD_IOCTL2_CTX_REQ_STOP 107
#define VZSD_IOCTL2_DIRENT 10006

// The server versions from which features are offered.
#define VZSD_VER_NS_TIMES "1.5.3"
#define VZSD_VER_POS_IO "1.6.4"
#define VZSD_VER_CHAIN "1.8.2"
#define VZSD_VER_DIR_FLAG "1.8.5"
#define VZSD_UPGRADE_TEXT "not supported, please upgrade vzsd to the latest version"
