-- worklist.db rows for the maintenance test. Today is 2024-03-01 and the
-- maximum age 30 days, so the cutoff date is 20240131: a scheduled or
-- performed step that starts on or before it goes. Each row says whether it
-- goes or stays, and why.

-- Patient 1: one aged order; everything goes.
INSERT INTO patients (p_id, patient_id) VALUES (1, 'P1');                      -- goes: no request left
INSERT INTO visits (p_id, admission_id) VALUES (1, 'V1');                      -- goes: no procedure left
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (1, 1, 'ACC1');  -- goes
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (1, 1, 1, 'RP1');                                                   -- goes: no step left
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (1, 1, '20240131', 'SPS1');                                         -- goes: on the cutoff day
-- Its HL7 order bookkeeping goes with the request; the message header stays.
INSERT INTO hl7_msh (p_id, message_controle_id) VALUES (1, 'MSG1');            -- stays
INSERT INTO hl7_orders (p_id, isr_fk, hl7_msh_fk) VALUES (1, 1, 1);            -- goes with request 1

-- Patient 2: one request, two procedures on one visit; only one step is aged.
INSERT INTO patients (p_id, patient_id) VALUES (2, 'P2');                      -- stays
INSERT INTO visits (p_id, admission_id) VALUES (2, 'V2');                      -- stays: procedure 3
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (2, 2, 'ACC2');  -- stays
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (2, 2, 2, 'RP2a');                                                  -- goes
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (2, 2, '20240115', 'SPS2a');                                        -- goes
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (3, 2, 2, 'RP2b');                                                  -- stays
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (3, 3, '20240201', 'SPS2b');                                        -- stays: the day after the cutoff

-- Patient 3: an aged order whose visit is an orphan afterwards, while patient
-- 4's procedure has no visit at all (visit_fk NULL).
INSERT INTO patients (p_id, patient_id) VALUES (3, 'P3');                      -- goes
INSERT INTO visits (p_id, admission_id) VALUES (3, 'V3');                      -- goes: orphan despite the NULL below
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (3, 3, 'ACC3');  -- goes
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (4, 3, 3, 'RP3');                                                   -- goes
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (4, 4, '20231231', 'SPS3');                                         -- goes
INSERT INTO patients (p_id, patient_id) VALUES (4, 'P4');                      -- stays
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (4, 4, 'ACC4');  -- stays
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (5, 4, NULL, 'RP4');                                                -- stays
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (5, 5, '20240301', 'SPS4');                                         -- stays: today

-- Patient 5: two requests, one of them aged; the patient stays for the other.
INSERT INTO patients (p_id, patient_id) VALUES (5, 'P5');                      -- stays
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (5, 5, 'ACC5a'); -- goes
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (6, 5, NULL, 'RP5a');                                               -- goes
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (6, 6, '20240130', 'SPS5a');                                        -- goes
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number) VALUES (6, 5, 'ACC5b'); -- stays
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id)
    VALUES (7, 6, NULL, 'RP5b');                                               -- stays
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, start_date, procedure_step_id)
    VALUES (7, 7, '20240202', 'SPS5b');                                        -- stays
-- A protocol code shared by both steps: the aged step's link goes, the code stays.
INSERT INTO protocol_codes (p_id, code_value, coding_scheme_designator) VALUES (1, 'CT1', 'DCM');  -- stays
INSERT INTO sps_has_protocol_codes (p_id, scheduled_procedure_step_fk, protocol_code_fk) VALUES (1, 6, 1);  -- goes
INSERT INTO sps_has_protocol_codes (p_id, scheduled_procedure_step_fk, protocol_code_fk) VALUES (2, 7, 1);  -- stays

-- An aged performed step with its child rows: all go; the scheduled step it
-- performed stays.
INSERT INTO performed_procedure_steps (sop_instance_uid, start_date, status)
    VALUES ('1.2.3.1', '20240131', 'COMPLETED');                               -- goes: on the cutoff day
INSERT INTO performed_series (series_instance_uid, pps_fk) VALUES ('1.2.3.1.1', '1.2.3.1');        -- goes
INSERT INTO referenced_image (p_id, ps_fk, sop_instance_uid) VALUES (1, '1.2.3.1.1', '1.2.3.1.1.1'); -- goes
INSERT INTO radiation_dose (p_id, pps_fk, number_of_exposures) VALUES (1, '1.2.3.1', '3');          -- goes
INSERT INTO pps_has_sps (p_id, performed_procedure_step_fk, scheduled_procedure_step_fk)
    VALUES (1, '1.2.3.1', 3);                                                  -- goes with the performed step

-- A recent performed step stays with its child rows; its link to an aged
-- scheduled step goes with that step.
INSERT INTO performed_procedure_steps (sop_instance_uid, start_date, status)
    VALUES ('1.2.3.2', '20240201', 'IN PROGRESS');                             -- stays
INSERT INTO performed_series (series_instance_uid, pps_fk) VALUES ('1.2.3.2.1', '1.2.3.2');        -- stays
INSERT INTO referenced_image (p_id, ps_fk, sop_instance_uid) VALUES (2, '1.2.3.2.1', '1.2.3.2.1.1'); -- stays
INSERT INTO radiation_dose (p_id, pps_fk, number_of_exposures) VALUES (2, '1.2.3.2', '1');          -- stays
INSERT INTO pps_has_sps (p_id, performed_procedure_step_fk, scheduled_procedure_step_fk)
    VALUES (2, '1.2.3.2', 2);                                                  -- goes with scheduled step 2
INSERT INTO pps_has_sps (p_id, performed_procedure_step_fk, scheduled_procedure_step_fk)
    VALUES (3, '1.2.3.2', 5);                                                  -- stays
