// The translation unit that the test programs' precompiled header is made
// from; it has no code of its own.
