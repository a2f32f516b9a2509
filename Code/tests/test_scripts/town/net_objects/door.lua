-- A door: replicated values of each kind (string, boolean, number), a change
-- callback, a local count of the knocks heard, and the remote call "Knock"
-- with a handler on each side.
OBJECT.Properties = {
    Label = { Replicates = true, Default = "door" },
    Open = {
        Replicates = true,
        Default = false,
        -- Runs only when C++ code calls NetProperty::Apply on this property
        -- with a boolean; the snapshot readers store received values without
        -- running it.
        OnRep = function(self) self.Changes = (self.Changes or 0) + 1 end,
    },
    Width = { Replicates = true, Default = 1.0 },
    KnocksHeard = 0,
}

OBJECT.NetRPCs = {
    Knock = {
        -- The authoritative side accepts a knock of at least one blow; the
        -- handler changes no replicated property, so nothing else goes out.
        OnMaster = function(self, blows, manner)
            self.Properties.KnocksHeard = self.Properties.KnocksHeard + blows
            return blows >= 1 and manner ~= nil
        end,
        OnProxy = function(self, blows, manner)
            self.Properties.KnocksHeard = self.Properties.KnocksHeard + blows
            self.LastKnock = manner
        end,
    },
}
