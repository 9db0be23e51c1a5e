// The shared library is assembled from the per-layer static libraries; this
// translation unit only gives the link step a source of its own.
