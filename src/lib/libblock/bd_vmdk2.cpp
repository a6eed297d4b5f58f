// The VMDK writer's in-program plug-in record.
#include "libblock/bd_vmdk2.h"

#include "libblock/bdrv_plugin.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libvmdk/libvmdk.h"

namespace {

// Presents the VMDK writer as a plug-in held inside the program. Small adapters turn the opaque
// handle back into the writer and forward each call, and a static record built at the first
// request points to them. The driver that callers receive is a member of that record and refers
// back to it, so both live as long as the program.
void *vmdk_plug_open(const char *url, uint32_t flags, struct net_abort *, errp_rec *errp, const char *)
{
    return vmdk_open(url, flags, errp);
}

// The record's slots take a void pointer, and calling the writer's functions through pointers of
// another type would be undefined; hence one adapter for each.
int plug_close(void *h) { return vmdk_plug_close(static_cast<vmdk_writer *>(h)); }
int64_t plug_fsize(void *h) { return vmdk_plug_fsize(static_cast<vmdk_writer *>(h)); }
int plug_sector_size(void *h) { return vmdk_plug_sector_size(static_cast<vmdk_writer *>(h)); }
int plug_size_kind(void *h) { return vmdk_plug_is_fixed_size(static_cast<vmdk_writer *>(h)); }
int plug_pread(void *h, void *b, uint32_t n, int64_t o) { return vmdk_plug_pread(static_cast<vmdk_writer *>(h), b, n, o); }
int plug_pwrite(void *h, const void *b, uint32_t n, int64_t o) { return vmdk_pwrite(static_cast<vmdk_writer *>(h), b, n, o); }
int plug_sync(void *h) { return vmdk_plug_sync(static_cast<vmdk_writer *>(h)); }

bd_plug_ops g_vmdk2_ops;
bool g_vmdk2_ready;

}  // namespace

bd_drv *bdrv_vmdk2_get(void)
{
    // The flag is a plain bool set last, with no lock, so the first call must finish before other
    // threads ask for the driver.
    if (!g_vmdk2_ready) {
        g_vmdk2_ops = {};
        g_vmdk2_ops.kind = BD_PLUG_KIND_OPS;
        g_vmdk2_ops.drv.type = BD_DRV_VMDK2;
        g_vmdk2_ops.drv.opaque = &g_vmdk2_ops;
        g_vmdk2_ops.drv.name = "vmdk2";
        g_vmdk2_ops.drv.probe = bdrv_vmdk2_probe;
        comm_plugin_fill_drv(&g_vmdk2_ops.drv);
        g_vmdk2_ops.open = vmdk_plug_open;
        g_vmdk2_ops.close = plug_close;
        g_vmdk2_ops.fsize = plug_fsize;
        g_vmdk2_ops.sector_size = plug_sector_size;
        g_vmdk2_ops.size_kind = plug_size_kind;
        g_vmdk2_ops.pread = plug_pread;
        g_vmdk2_ops.pwrite = plug_pwrite;
        g_vmdk2_ops.sync = plug_sync;
        g_vmdk2_ready = true;
    }
    return &g_vmdk2_ops.drv;
}

void bdrv_vmdk2_exit(void) {}

int bdrv_vmdk2_probe(const char *url, uint32_t flags, void *)
{
    char path[URL_FIELD_SIZE];
    // The same path gets two answers: "disk.vmdk" opened for writing gives 0, opened read-only
    // gives -1.
    if (url == NULL || (flags & 7) == OS_O_RDONLY || url_get_type(url) != URL_TYPE_FILE ||
        url_get_path(url, path, sizeof path) != 0)
        return -1;
    return str_iends_with(path, ".vmdk") ? 0 : -1;
}
