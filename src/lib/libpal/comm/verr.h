/*
 * Defines the error codes and the record that carries a failure up to its caller. A single macro
 * list is expanded twice, here into the enum and in verr.cpp into the table that verr2str
 * searches, so a new row reaches both. Code that fails fills an errp_rec through ERRP_SET,
 * ERRP_SET_EX or errp_set_errno; errp_assign can hand it on to another record, and errp_msg reads
 * it for the report. The remaining functions translate between these codes and errno, in both
 * directions, or put an errno value into words.
 */
#pragma once
// Error codes: one negative numbering for the whole program, 0 is success.
// Each code has one fixed message; errp_rec carries a failure's reason to the
// caller.

#include <stddef.h>

// X(name, code, message) in table order; lookups take the first row of a code.
#define VERR_TABLE(X) \
    X(VERR_SUCCESS, 0, "Success.") \
    X(VERR_GENERAL_FAILURE, -1, "General failure - DON'T USE THIS!!!.") \
    X(VERR_INVALID_PARAMETER, -2, "Invalid parameter.") \
    X(VERR_INVALID_MAGIC, -3, "Invalid magic or cookie.") \
    X(VERR_INVALID_HANDLE, -4, "Invalid handle.") \
    X(VERR_LOCK_FAILED, -5, "Failed to lock the address range.") \
    X(VERR_INVALID_POINTER, -6, "Invalid memory pointer.") \
    X(VERR_IDT_FAILED, -7, "Failed to patch the IDT.") \
    X(VERR_NO_MEMORY, -8, "Memory allocation failed.") \
    X(VERR_ALREADY_LOADED, -9, "Already loaded.") \
    X(VERR_PERMISSION_DENIED, -10, "Permission denied.") \
    X(VERR_VERSION_MISMATCH, -11, "Version mismatch.") \
    X(VERR_NOT_IMPLEMENTED, -12, "The request function is not implemented.") \
    X(VERR_INVALID_FLAGS, -13, "Invalid flags was given.") \
    X(VERR_CANCELLED, -14, "The request was aborted.") \
    X(VERR_NOT_EQUAL, -18, "Not equal.") \
    X(VERR_NOT_SYMLINK, -19, "The specified path does not point at a symbolic link.") \
    X(VERR_NO_TMP_MEMORY, -20, "Failed to allocate temporary memory.") \
    X(VERR_INVALID_FMODE, -21, "Invalid file mode mask (RTFMODE).") \
    X(VERR_WRONG_ORDER, -22, "Incorrect call order.") \
    X(VERR_NO_TLS_FOR_SELF, -23, "There is no TLS (thread local storage) available for storing the current thread.") \
    X(VERR_FAILED_TO_SET_SELF_TLS, -24, "Failed to set the TLS (thread local storage) entry which points to our thread structure.") \
    X(VERR_NO_CONT_MEMORY, -26, "Not able to allocate contiguous memory.") \
    X(VERR_NO_PAGE_MEMORY, -27, "No memory available for page table or page directory.") \
    X(VERR_ALREADY_INITIALIZED, -28, "Already initialized.") \
    X(VERR_THREAD_IS_DEAD, -29, "The specified thread is dead.") \
    X(VERR_THREAD_NOT_WAITABLE, -30, "The specified thread is not waitable.") \
    X(VERR_PAGE_TABLE_NOT_PRESENT, -31, "Pagetable not present.") \
    X(VERR_INVALID_CONTEXT, -32, "Invalid context. Typically an API was used by the wrong thread.") \
    X(VERR_TIMER_BUSY, -33, "The per process timer is busy.") \
    X(VERR_ADDRESS_CONFLICT, -34, "Address conflict.") \
    X(VERR_UNRESOLVED_ERROR, -35, "Unresolved (unknown) host platform error.") \
    X(VERR_INVALID_FUNCTION, -36, "Invalid function.") \
    X(VERR_NOT_SUPPORTED, -37, "Not supported.") \
    X(VERR_ACCESS_DENIED, -38, "Access denied.") \
    X(VERR_INTERRUPTED, -39, "Call interrupted.") \
    X(VERR_TIMEOUT, -40, "Timeout.") \
    X(VERR_BUFFER_OVERFLOW, -41, "Buffer too small to save result.") \
    X(VERR_TOO_MUCH_DATA, -42, "Data size overflow.") \
    X(VERR_MAX_THRDS_REACHED, -43, "Max threads number reached.") \
    X(VERR_MAX_PROCS_REACHED, -44, "Max process number reached.") \
    X(VERR_SIGNAL_REFUSED, -45, "The recipient process has refused the signal.") \
    X(VERR_SIGNAL_PENDING, -46, "A signal is already pending.") \
    X(VERR_SIGNAL_INVALID, -47, "The signal being posted is not correct.") \
    X(VERR_STATE_CHANGED, -48, "The state changed. This is a generic error message and needs a context to make sense.") \
    X(VERR_INVALID_UUID_FORMAT, -49, "Error while parsing UUID string.") \
    X(VERR_PROCESS_NOT_FOUND, -50, "The specified process was not found.") \
    X(VERR_PROCESS_RUNNING, -51, "The process specified to a non-block wait had not exited.") \
    X(VERR_TRY_AGAIN, -52, "Retry the operation.") \
    X(VERR_PARSE_ERROR, -53, "Generic parse error.") \
    X(VERR_OUT_OF_RANGE, -54, "Value out of range.") \
    X(VERR_NUMBER_TOO_BIG, -55, "A numeric conversion encountered a value which was too big for the target.") \
    X(VERR_NO_DIGITS, -56, "The number begin converted (string) contained no digits.") \
    X(VERR_NEGATIVE_UNSIGNED, -57, "Encountered a '-' during conversion to an unsigned value.") \
    X(VERR_NO_TRANSLATION, -58, "Error while characters translation (unicode and so).") \
    X(VERR_CODE_POINT_ENDIAN_INDICATOR, -59, "Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe).") \
    X(VERR_CODE_POINT_SURROGATE, -60, "Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).") \
    X(VERR_INVALID_UTF8_ENCODING, -61, "A string claiming to be UTF-8 is incorrectly encoded.") \
    X(VERR_INVALID_UTF16_ENCODING, -62, "A string claiming to be in UTF-16 is incorrectly encoded.") \
    X(VERR_CANT_RECODE_AS_UTF16, -63, "Encountered a unicode code point which cannot be represented as UTF-16.") \
    X(VERR_NO_STR_MEMORY, -64, "Got an out of memory condition trying to allocate a string.") \
    X(VERR_NO_UTF16_MEMORY, -65, "Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.") \
    X(VERR_NO_CODE_POINT_MEMORY, -66, "Get an out of memory condition trying to allocate a code point array.") \
    X(VERR_MEMORY_BUSY, -67, "Can't free the memory because it's used in mapping.") \
    X(VERR_TIMER_ACTIVE, -68, "The timer can't be started because it's already active.") \
    X(VERR_TIMER_SUSPENDED, -69, "The timer can't be stopped because it's already suspended.") \
    X(VERR_USER_CANCELLED, -70, "The operation was cancelled by the user (copy) or another thread (local ipc).") \
    X(VERR_MEMOBJ_INIT_FAILED, -71, "Failed to initialize a memory object. Exactly what this means is OS specific.") \
    X(VERR_NO_LOW_MEMORY, -72, "Out of memory condition when allocating memory with low physical backing.") \
    X(VERR_NO_PHYS_MEMORY, -73, "Out of memory condition when allocating physical memory (without mapping).") \
    X(VERR_ADDRESS_TOO_BIG, -74, "The address (virtual or physical) is too big.") \
    X(VERR_MAP_FAILED, -75, "Failed to map a memory object.") \
    X(VERR_TRAILING_CHARS, -76, "Trailing characters.") \
    X(VERR_TRAILING_SPACES, -77, "Trailing spaces.") \
    X(VERR_NOT_FOUND, -78, "Generic not found error.") \
    X(VERR_INVALID_STATE, -79, "Generic invalid state error.") \
    X(VERR_OUT_OF_RESOURCES, -80, "Generic out of resources error.") \
    X(VERR_NO_MORE_HANDLES, -81, "No more handles available, too many open handles.") \
    X(VERR_PREEMPT_DISABLED, -82, "Preemption is disabled. The requested operation can only be performed when preemption is enabled.") \
    X(VERR_END_OF_STRING, -83, "End of string.") \
    X(VERR_PAGE_COUNT_OUT_OF_RANGE, -84, "A page count is out of range.") \
    X(VERR_OBJECT_DESTROYED, -85, "Generic object destroyed status.") \
    X(VERR_DANGLING_OBJECTS, -86, "Generic dangling objects status.") \
    X(VERR_INVALID_BASE64_ENCODING, -87, "Invalid Base64 encoding.") \
    X(VERR_CALLBACK_RETURN, -88, "Return instigated by a callback or similar.") \
    X(VERR_AUTHENTICATION_FAILURE, -89, "Authentication failure.") \
    X(VERR_NOT_POWER_OF_TWO, -90, "Not a power of two.") \
    X(VERR_IGNORED, -91, "Status code, typically given as a parameter, that isn't supposed to be used.") \
    X(VERR_CONCURRENT_ACCESS, -92, "Concurrent access to the object is not allowed.") \
    X(VERR_CALLER_NO_REFERENCE, -93, "The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference.") \
    X(VERR_NO_CHANGE, -95, "Generic no change error.") \
    X(VERR_NO_EXEC_MEMORY, -96, "Out of memory condition when allocating executable memory.") \
    X(VERR_UNSUPPORTED_ALIGNMENT, -97, "The alignment is not supported.") \
    X(VERR_DUPLICATE, -98, "Duplicate something.") \
    X(VERR_MISSING, -99, "Something is missing.") \
    X(VERR_FILE_IO_ERROR, -100, "Unresolved (unknown) file i/o error.") \
    X(VERR_OPEN_FAILED, -101, "File/Device open failed.") \
    X(VERR_FILE_NOT_FOUND, -102, "File not found.") \
    X(VERR_PATH_NOT_FOUND, -103, "Path not found.") \
    X(VERR_INVALID_NAME, -104, "Invalid (malformed) file/path name.") \
    X(VERR_ALREADY_EXISTS, -105, "The object in question already exists.") \
    X(VERR_TOO_MANY_OPEN_FILES, -106, "Too many open files.") \
    X(VERR_SEEK, -107, "Seek error.") \
    X(VERR_NEGATIVE_SEEK, -108, "Seek below file start.") \
    X(VERR_SEEK_ON_DEVICE, -109, "Trying to seek on device.") \
    X(VERR_EOF, -110, "Reached the end of the file.") \
    X(VERR_READ_ERROR, -111, "Generic file read error.") \
    X(VERR_WRITE_ERROR, -112, "Generic file write error.") \
    X(VERR_WRITE_PROTECT, -113, "Write protect error.") \
    X(VERR_SHARING_VIOLATION, -114, "Sharing violation, file is being used by another process.") \
    X(VERR_FILE_LOCK_FAILED, -115, "Unable to lock a region of a file.") \
    X(VERR_FILE_LOCK_VIOLATION, -116, "File access error, another process has locked a portion of the file.") \
    X(VERR_CANT_CREATE, -117, "File or directory can't be created.") \
    X(VERR_CANT_DELETE_DIRECTORY, -118, "Directory can't be deleted.") \
    X(VERR_NOT_SAME_DEVICE, -119, "Can't move file to another disk.") \
    X(VERR_FILENAME_TOO_LONG, -120, "The filename or extension is too long.") \
    X(VERR_MEDIA_NOT_PRESENT, -121, "Media not present in drive.") \
    X(VERR_MEDIA_NOT_RECOGNIZED, -122, "The type of media was not recognized. Not formatted?.") \
    X(VERR_FILE_NOT_LOCKED, -123, "Can't unlock - region was not locked.") \
    X(VERR_FILE_LOCK_LOST, -124, "Unrecoverable error: lock was lost.") \
    X(VERR_DIR_NOT_EMPTY, -125, "Can't delete directory with files.") \
    X(VERR_NOT_A_DIRECTORY, -126, "A directory operation was attempted on a non-directory object.") \
    X(VERR_IS_A_DIRECTORY, -127, "A non-directory operation was attempted on a directory object.") \
    X(VERR_FILE_TOO_BIG, -128, "Tried to grow a file beyond the limit imposed by the process or the filesystem.") \
    X(VERR_FILE_AIO_NO_REQUEST, -129, "No pending request the aio context has to wait for completion.") \
    X(VERR_FILE_AIO_IN_PROGRESS, -130, "The request could not be canceled or prepared for another transfer because it is still in progress.") \
    X(VERR_FILE_AIO_COMPLETED, -131, "The request could not be canceled because it already completed.") \
    X(VERR_FILE_AIO_BUSY, -132, "The I/O context couldn't be destroyed because there are still pending requests.") \
    X(VERR_FILE_AIO_LIMIT_EXCEEDED, -133, "The requests couldn't be submitted because that would exceed the capacity of the context.") \
    X(VERR_FILE_AIO_CANCELED, -134, "The request was canceled.") \
    X(VERR_FILE_AIO_NOT_SUBMITTED, -135, "The request wasn't submitted so it can't be canceled.") \
    X(VERR_FILE_AIO_NOT_PREPARED, -136, "A request was not prepared and thus could not be submitted.") \
    X(VERR_FILE_AIO_INSUFFICIENT_RESOURCES, -137, "Not all requests could be submitted due to resource shortage.") \
    X(VERR_RESOURCE_BUSY, -138, "Device or resource is busy.") \
    X(VERR_NOT_A_FILE, -139, "A file operation was attempted on a non-file object.") \
    X(VERR_IS_A_FILE, -140, "A non-file operation was attempted on a file object.") \
    X(VERR_UNEXPECTED_FS_OBJ_TYPE, -141, "Unexpected filesystem object type.") \
    X(VERR_PATH_DOES_NOT_START_WITH_ROOT, -142, "A path does not start with a root specification.") \
    X(VERR_PATH_IS_RELATIVE, -143, "A path is relative, expected an absolute path.") \
    X(VERR_PATH_IS_NOT_RELATIVE, -144, "A path is not relative (start with root), expected an relative path.") \
    X(VERR_PATH_ZERO_LENGTH, -145, "Zero length path.") \
    X(VERR_FILE_AIO_INSUFFICIENT_EVENTS, -146, "There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent.") \
    X(VERR_INVALID_FILE_HEAD, -147, "Invalid file head data.") \
    X(VERR_INVALID_FILE_BODY, -148, "Invalid file baby data.") \
    X(VERR_FILE_READ_ONLY, -149, "The specified file is read only.") \
    X(VERR_DISK_IO_ERROR, -150, "Unresolved (unknown) disk i/o error.") \
    X(VERR_INVALID_DRIVE, -151, "Invalid drive number.") \
    X(VERR_DISK_FULL, -152, "Disk is full.") \
    X(VERR_DISK_CHANGE, -153, "Disk was changed.") \
    X(VERR_DRIVE_LOCKED, -154, "Drive is locked.") \
    X(VERR_DISK_INVALID_FORMAT, -155, "The specified disk or diskette cannot be accessed.") \
    X(VERR_TOO_MANY_SYMLINKS, -156, "Too many symbolic links.") \
    X(VERR_NS_SYMLINK_SET_TIME, -157, "The OS does not support setting the time stamps on a symbolic link.") \
    X(VERR_NS_SYMLINK_CHANGE_OWNER, -158, "The OS does not support changing the owner of a symbolic link.") \
    X(VERR_SYMLINK_NOT_ALLOWED, -159, "Symbolic link not allowed.") \
    X(VERR_SEARCH_ERROR, -200, "Unresolved (unknown) search error.") \
    X(VERR_NO_MORE_FILES, -201, "No more files found.") \
    X(VERR_NO_MORE_SEARCH_HANDLES, -202, "No more search handles available.") \
    X(VWRN_NO_DIRENT_INFO, 203, "RTDirReadEx() failed to retrieve the extra data which was requested.") \
    X(VERR_INTERNAL_ERROR, -225, "Internal error - this should never happen.") \
    X(VERR_INTERNAL_ERROR_2, -226, "Internal error no. 2.") \
    X(VERR_INTERNAL_ERROR_3, -227, "Internal error no. 3.") \
    X(VERR_INTERNAL_ERROR_4, -228, "Internal error no. 4.") \
    X(VERR_INTERNAL_ERROR_5, -229, "Internal error no. 5.") \
    X(VERR_IPE_UNEXPECTED_STATUS, -230, "Internal error: Unexpected status code.") \
    X(VERR_IPE_UNEXPECTED_INFO_STATUS, -231, "Internal error: Unexpected status code.") \
    X(VERR_IPE_UNEXPECTED_ERROR_STATUS, -232, "Internal error: Unexpected status code.") \
    X(VERR_IPE_UNINITIALIZED_STATUS, -233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere.") \
    X(VERR_IPE_NOT_REACHED_DEFAULT_CASE, -234, "Internal error: Supposedly unreachable default case in a switch.") \
    X(VERR_DEV_IO_ERROR, -250, "Device i/o error.") \
    X(VERR_IO_BAD_UNIT, -251, "Device i/o: Bad unit.") \
    X(VERR_IO_NOT_READY, -252, "Device i/o: Not ready.") \
    X(VERR_IO_BAD_COMMAND, -253, "Device i/o: Bad command.") \
    X(VERR_IO_CRC, -254, "Device i/o: CRC error.") \
    X(VERR_IO_BAD_LENGTH, -255, "Device i/o: Bad length.") \
    X(VERR_IO_SECTOR_NOT_FOUND, -256, "Device i/o: Sector not found.") \
    X(VERR_IO_GEN_FAILURE, -257, "Device i/o: General failure.") \
    X(VERR_IO_NO_DEVICE, -258, "Device i/o: No such device or address.") \
    X(VERR_PIPE_IO_ERROR, -300, "Unresolved (unknown) pipe i/o error.") \
    X(VERR_BROKEN_PIPE, -301, "Broken pipe.") \
    X(VERR_BAD_PIPE, -302, "Bad pipe.") \
    X(VERR_PIPE_BUSY, -303, "Pipe is busy.") \
    X(VERR_NO_DATA, -304, "No data in pipe.") \
    X(VERR_PIPE_NOT_CONNECTED, -305, "Pipe is not connected.") \
    X(VERR_MORE_DATA, -306, "More data available in pipe.") \
    X(VERR_PIPE_NOT_READ, -307, "Expected read pipe, got a write pipe instead.") \
    X(VERR_PIPE_NOT_WRITE, -308, "Expected write pipe, got a read pipe instead.") \
    X(VERR_SEM_ERROR, -350, "Unresolved (unknown) semaphore error.") \
    X(VERR_TOO_MANY_SEMAPHORES, -351, "Too many semaphores.") \
    X(VERR_EXCL_SEM_ALREADY_OWNED, -352, "Exclusive semaphore is owned by another process.") \
    X(VERR_SEM_IS_SET, -353, "The semaphore is set and cannot be closed.") \
    X(VERR_TOO_MANY_SEM_REQUESTS, -354, "The semaphore cannot be set again.") \
    X(VERR_NOT_OWNER, -355, "Attempt to release mutex not owned by caller.") \
    X(VERR_TOO_MANY_OPENS, -356, "The semaphore has been opened too many times.") \
    X(VERR_TOO_MANY_POSTS, -357, "The maximum posts for the event semaphore has been reached.") \
    X(VERR_ALREADY_POSTED, -358, "The event semaphore has already been posted.") \
    X(VERR_ALREADY_RESET, -359, "The event semaphore has already been reset.") \
    X(VERR_SEM_BUSY, -360, "The semaphore is in use.") \
    X(VERR_SEM_OWNER_DIED, -361, "The previous ownership of this semaphore has ended.") \
    X(VERR_SEM_NOT_FOUND, -362, "Failed to open semaphore by name - not found.") \
    X(VERR_SEM_DESTROYED, -363, "Semaphore destroyed while waiting.") \
    X(VERR_SEM_NESTED, -364, "Nested ownership requests are not permitted for this semaphore type.") \
    X(VERR_DEADLOCK, -365, "Deadlock detected.") \
    X(VERR_SEM_OUT_OF_TURN, -366, "Ping-Pong listen or speak out of turn error.") \
    X(VERR_SEM_BAD_CONTEXT, -367, "Tried to take a semaphore in a bad context.") \
    X(VERR_SEM_LV_WRONG_ORDER, -368, "Wrong locking order detected.") \
    X(VERR_SEM_LV_WRONG_RELEASE_ORDER, -369, "Wrong release order detected.") \
    X(VERR_SEM_LV_NESTED, -370, "Attempt to recursively enter a non-recursive lock.") \
    X(VERR_SEM_LV_INVALID_PARAMETER, -371, "Invalid parameters passed to the lock validator.") \
    X(VERR_SEM_LV_DEADLOCK, -372, "The lock validator detected a deadlock.") \
    X(VERR_SEM_LV_EXISTING_DEADLOCK, -373, "The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already.") \
    X(VERR_SEM_LV_NOT_OWNER, -374, "Not the lock owner according our records.") \
    X(VERR_SEM_LV_ILLEGAL_UPGRADE, -375, "An illegal lock upgrade was attempted.") \
    X(VERR_SEM_LV_NOT_SIGNALLER, -376, "The thread is not a valid signaller of the event.") \
    X(VERR_SEM_LV_INTERNAL_ERROR, -377, "Internal error in the lock validator or related components.") \
    X(VERR_NET_IO_ERROR, -400, "Unresolved (unknown) network error.") \
    X(VERR_NET_OUT_OF_RESOURCES, -401, "The network is busy or is out of resources.") \
    X(VERR_NET_HOST_NOT_FOUND, -402, "Net host name not found.") \
    X(VERR_NET_PATH_NOT_FOUND, -403, "Network path not found.") \
    X(VERR_NET_PRINT_ERROR, -404, "General network printing error.") \
    X(VERR_NET_NO_NETWORK, -405, "The machine is not on the network.") \
    X(VERR_NET_NOT_UNIQUE_NAME, -406, "Name is not unique on the network.") \
    X(VERR_NET_IN_PROGRESS, -436, "Operation in progress.") \
    X(VERR_NET_ALREADY_IN_PROGRESS, -437, "Operation already in progress.") \
    X(VERR_NET_NOT_SOCKET, -438, "Attempted socket operation with a non-socket handle. (This includes closed handles.).") \
    X(VERR_NET_DEST_ADDRESS_REQUIRED, -439, "Destination address required.") \
    X(VERR_NET_MSG_SIZE, -440, "Message too long.") \
    X(VERR_NET_PROTOCOL_TYPE, -441, "Protocol wrong type for socket.") \
    X(VERR_NET_PROTOCOL_NOT_AVAILABLE, -442, "Protocol not available.") \
    X(VERR_NET_PROTOCOL_NOT_SUPPORTED, -443, "Protocol not supported.") \
    X(VERR_NET_SOCKET_TYPE_NOT_SUPPORTED, -444, "Socket type not supported.") \
    X(VERR_NET_OPERATION_NOT_SUPPORTED, -445, "Operation not supported.") \
    X(VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED, -446, "Protocol family not supported.") \
    X(VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED, -447, "Address family not supported by protocol family.") \
    X(VERR_NET_ADDRESS_IN_USE, -448, "Address already in use.") \
    X(VERR_NET_ADDRESS_NOT_AVAILABLE, -449, "Can't assign requested address.") \
    X(VERR_NET_DOWN, -450, "Network is down.") \
    X(VERR_NET_UNREACHABLE, -451, "Network is unreachable.") \
    X(VERR_NET_CONNECTION_RESET, -452, "Network dropped connection on reset.") \
    X(VERR_NET_CONNECTION_ABORTED, -453, "Software caused connection abort.") \
    X(VERR_NET_CONNECTION_RESET_BY_PEER, -454, "Connection reset by peer.") \
    X(VERR_NET_NO_BUFFER_SPACE, -455, "No buffer space available.") \
    X(VERR_NET_ALREADY_CONNECTED, -456, "Socket is already connected.") \
    X(VERR_NET_NOT_CONNECTED, -457, "Socket is not connected.") \
    X(VERR_NET_SHUTDOWN, -458, "Can't send after socket shutdown.") \
    X(VERR_NET_TOO_MANY_REFERENCES, -459, "Too many references: can't splice.") \
    X(VERR_NET_TOO_MANY_REFERENCES2, -460, "Too many references: can't splice.") \
    X(VERR_NET_CONNECTION_REFUSED, -461, "Connection refused.") \
    X(VERR_NET_HOST_DOWN, -464, "Host is down.") \
    X(VERR_NET_HOST_UNREACHABLE, -465, "No route to host.") \
    X(VERR_NET_PROTOCOL_ERROR, -466, "Protocol error.") \
    X(VERR_NET_INCOMPLETE_TX_PACKET, -467, "Incomplete packet was submitted by guest.") \
    X(VERR_INVALID_EXE_SIGNATURE, -600, "Invalid executable signature.") \
    X(VERR_BAD_EXE_FORMAT, -608, "Bad executable or dir.") \
    X(VERR_SYMBOL_NOT_FOUND, -609, "Symbol (export) not found.") \
    X(VERR_MODULE_NOT_FOUND, -610, "Module not found.") \
    X(VERR_CODE_SIGNING_ERROR, -619, "Code signing error.") \
    X(VERR_PRIVILEGE_NOT_HELD, -901, "This indicates that the process does not have sufficient privileges to perform the operation.") \
    X(VERR_ACCOUNT_RESTRICTED, -902, "An account is restricted in a certain way.")

// The enum is unscoped with int as its fixed type, so a constant can be passed to the int code
// parameters below without a cast, and its name is visible without a prefix. One row,
// VWRN_NO_DIRENT_INFO, is positive (203): a test for code < 0 does not count it as a failure,
// while a test for code != 0 does. The numbering has gaps, for instance -15 to -17, -25 and -94,
// so not every negative number has a name.
enum verr_code : int {
// Uses the first two columns and drops the message. X(VERR_NO_MEMORY, -8, ...) becomes
// VERR_NO_MEMORY = (-8), and the comma after the last row is allowed in an enum.
#define VERR_X_ENUM(name, code, msg) name = (code),
    // Each name must be unique in the list or the enum does not compile. Two names with one number
    // would compile, but verr2str would then show the message of the earlier row for both.
    VERR_TABLE(VERR_X_ENUM)
#undef VERR_X_ENUM
};

// The size counts the terminator, so at most 4095 bytes of text fit. verr.cpp takes its limits
// from sizeof(msg) and follows a change of this value by itself. Every errp_rec grows with it, and
// a record kept as a local variable takes that space on the stack of its thread.
#define ERRP_MSG_SIZE 4096

// A plain record that owns nothing outside itself and needs no clean-up. It has no constructor, so
// a local one holds random bytes until it is zeroed or filled; errp_msg reads msg and code and
// must not see it before that. A record keeps one failure: the next errp_set replaces location,
// code and text together. On a typical 64-bit platform it takes 4120 bytes: two pointers of 8, two
// ints of 4 and the 4096-byte text.
struct errp_rec {
    // The macros pass __FILE__, a string literal that lives as long as the program. Who calls
    // errp_set directly must pass a string that outlives the record and each copy made by
    // errp_assign.
    const char *file;  // not copied
    // Usually __func__, which has static storage and so remains valid after the function has
    // returned.
    const char *func;  // not copied
    // The line where the macro was expanded. If a helper function calls ERRP_SET, the helper's
    // line is recorded, not that of its caller.
    int line;
    // Stored as given, without a check that it is in the table or negative. It also picks the text
    // that errp_msg returns when msg is empty.
    int code;
    // Held inside the record, so no separate buffer has to be allocated or freed for the text,
    // which helps when the failure to report is a lack of memory. It is terminated after each
    // errp_set, even when the text was cut.
    char msg[ERRP_MSG_SIZE];
};

// The result is a constant string that must not be freed or changed and stays valid for the whole
// run. Code 0 gives "Success.", so the function can be used on any result, not only on failures.
// Each call searches the list from the top, which suits reports better than tight loops.
const char *verr2str(int code);

// A null errp is accepted: nothing is recorded and 0 is returned, so a function can pass on an
// optional record without testing it. The result is the length of the stored text, not the code,
// so a failing function has to return its code separately. No argument may point into the msg of
// the same record, for example through errp_msg(errp), because the text is emptied before the
// arguments are formatted. The attribute numbers count fmt as parameter 6 and its values from 7;
// they have to move if a parameter is added before them.
int errp_set(errp_rec *errp, const char *file, int line, const char *func, int code,
             const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// Works as errp_set and then appends suffix, which is taken as plain text, not as a format. A null
// suffix leaves just the formatted message. suffix must not point into the msg of the same record
// either, since that text is overwritten before the suffix is added. When the message already
// fills the buffer, the suffix is what gets lost. The additional parameter shifts the attribute
// numbers to 7 and 8.
int errp_set_ex(errp_rec *errp, const char *file, int line, const char *func, int code,
                const char *suffix, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
// The reason of a failed system call from its error number: the number's
// code, or fallback where it maps to none that fails; "what: text", or the
// text alone without what. none is the text for error number 0 (the
// platform's own when null).
void errp_set_errno(errp_rec *errp, int eno, int fallback, const char *what, const char *none);
// Gives "" for a null record and never returns null, so the result can go straight into a "%s".
// The pointer may lead into the record itself: it is valid only while the record lives, and its
// text changes with the next errp_set or errp_assign on it. Copy the text if it has to last
// longer.
const char *errp_msg(const errp_rec *errp);
// Replaces the location, code and text of dst, which suits handing a failure from a local record
// to the caller's. The text is copied, while file and func keep pointing at the same strings. If
// either record is null, nothing happens and dst keeps its former content, so an earlier failure
// in it remains visible.
void errp_assign(errp_rec *dst, const errp_rec *src);

// A macro rather than a function, so that file, line and function are those of the place that
// reports the failure. __VA_OPT__ adds the comma only if values follow: ERRP_SET(e, -2, "bad")
// ends in "bad") and ERRP_SET(e, -2, "bad %d", 7) in "bad %d", 7). fmt is read as a format, so
// text from elsewhere belongs behind "%s", as errp_set_errno does it.
#define ERRP_SET(errp, code, fmt, ...) \
    errp_set((errp), __FILE__, __LINE__, __func__, (code), fmt __VA_OPT__(, ) __VA_ARGS__)
// suffix stands before fmt here, as in errp_set_ex. Both are strings, so exchanging them can
// compile without an error; the message would then come out in the wrong order and conversions in
// the suffix position would be printed as they are.
#define ERRP_SET_EX(errp, code, suffix, fmt, ...)                                  \
    errp_set_ex((errp), __FILE__, __LINE__, __func__, (code), (suffix), \
                fmt __VA_OPT__(, ) __VA_ARGS__)

// Expects the positive number as found in errno, and 0 gives 0. A negated number, as raw kernel
// interfaces return it, matches no case: -2 for ENOENT would be logged as unknown and become -1.
// Save errno right after the failed call and pass the saved value, because calls made in between
// may change it.
int os_verr_get(int eno);
// The result is a positive errno value, and it is 0 only for code 0. A code without a counterpart
// gives EPERM and a warning in the log: -104, VERR_INVALID_NAME, is such a case. EPERM can
// therefore mean a refused operation, a general failure or an unknown code, and callers that need
// the difference should keep the original code.
int verr_2_posix(int code);
// For functions that report in the C manner, with a result such as -1 and the reason in errno. The
// return value is the errno number, not the code passed in. Code 0 sets errno to 0, which
// overwrites an earlier value, so call it on success only if that is wanted. Call it last, since
// later library calls may change errno again.
int os_set_errno_by_verr(int code);

// Returns buf, so the call can stand directly as an argument of a print function. buf must not be
// null and size must be above 0; a longer text is cut to fit. As the text lies in the caller's
// buffer, threads using their own buffers do not disturb one another. Error number 0 gives "ok"
// instead of the system's own wording.
char *os_errno_str_r(int eno, char *buf, size_t size);
// Reads errno at the moment of the call, so it has to come right after the failure: logging or
// freeing memory first may already have changed the value. If other calls are needed before, save
// errno and use os_errno_2_str.
const char *os_errno_str(void);
// Gives the same result as os_errno_str, from the same errno; no separate last error is kept
// anywhere.
const char *os_last_errno_str(void);
// For an error number that was saved earlier; 0 gives "ok". The text for other numbers comes from
// strerror and must not be changed or freed. To keep two texts at once, use os_errno_str_r with
// two buffers.
const char *os_errno_2_str(int eno);
void os_errno_reset(void);
