-- A lamp, declared in a subfolder of net_objects: replicated values whose
-- defaults the proxies must keep when only some of them are changed.
OBJECT.Properties = {
    Lit = { Replicates = true, Default = false },
    Colour = { Replicates = true, Default = "amber" },
    Brightness = { Replicates = true, Default = 0.75 },
}
