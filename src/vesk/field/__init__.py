"""Risk fields, their geometries, the quadtree and the numeric kernels."""
