-- The scripts directory's one top-level script, namespace "town". It runs on
-- the authoritative store after the network-object scripts of town/net_objects
-- have declared the types door and lamp, and leaves for the replication road:
--   * two objects held by globals, with replicated values of each kind changed
--     from their defaults, which the first differential snapshot creates;
--   * one remote call on the door, accepted by its "OnMaster", which the second
--     differential snapshot carries;
--   * nothing for the third: no handler changes a replicated property or
--     queues a call, and the objects stay referenced.

Gate = door.new()
Gate.Properties.Label = "north gate"
Gate.Properties.Open = true
Gate.Properties.Width = 3.5
Gate.NetRPCs.Knock(3, "loudly")

Lantern = lamp.new()
Lantern.Properties.Lit = true
