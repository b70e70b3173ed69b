// replaced by the window implementation
