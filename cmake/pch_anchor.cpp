// Anchors the shared precompiled headers: they need a target with one source.
