// replaced by the kernel implementation
