// The shared module is the core library linked whole; this file gives it a source.
