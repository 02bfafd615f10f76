"""kelvo: GPU-accelerated plotting.

The native extension `kelvo_bound._internal` does the work; `kelvo_bound.zarr` serves
Zarr stores to it.
"""


def _quiet_gpu_driver_logs():
    # The GPU driver (wgpu-native) writes well over a thousand info and debug records for
    # one small render, which bury kelvo's own under `logging.basicConfig(level=DEBUG)`.
    # Its logger starts at WARNING unless the user has set a level of their own; setting
    # one later (before the first render) still lowers it.
    try:
        import logging
    except ImportError:
        # The native module fails its import with its own message then.
        return
    logger = logging.getLogger("wgpu_native")
    if logger.level == logging.NOTSET:
        logger.setLevel(logging.WARNING)


_quiet_gpu_driver_logs()
