"""kelvo: GPU-accelerated plotting.

The native extension `kelvo_bound._internal` does the work; `kelvo_bound.zarr` serves
Zarr stores to it.
"""
