-- worklist.db content for the MPPS notifications: patient P100 with one
-- order (accession A100, p_id 1, from the ORM^O01 of hl7_msh 1) of two
-- requested procedures with one scheduled step each; the performed step
-- 1.2.826.0.1.3680043.2.9.1 performed both, with two protocol codes, two
-- radiation dose rows, one exposure dose and two reasons. Patient P200 has
-- an order (p_id 2, step SPS3) that came from a plain-text file: no hl7_orders row.
INSERT INTO patients (p_id, patient_id, name_dicom, birthdate, sex)
  VALUES (1, 'P100', 'Doe^John', '19700101', 'M'), (2, 'P200', 'Roe^Jane', '19800202', 'F');
INSERT INTO imaging_service_requests (p_id, patient_fk, accession_number, requesting_physician)
  VALUES (1, 1, 'A100', 'House^Gregory'), (2, 2, 'A200', '');
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, procedure_id, description, study_instance_uid)
  VALUES (1, 1, 'RP1', 'CT head', '1.2.826.0.1.3680043.2.1.1'),
         (2, 1, 'RP2', 'CT neck', '1.2.826.0.1.3680043.2.1.2'),
         (3, 2, 'RP3', 'MR knee', '1.2.826.0.1.3680043.2.1.3');
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, stationaetitle, modality, start_date, start_time,
                                       description, procedure_step_id)
  VALUES (1, 1, 'CT1', 'CT', '20260305', '100000', 'CT head plain', 'SPS1'),
         (2, 2, 'CT1', 'CT', '20260305', '103000', 'CT neck plain', 'SPS2'),
         (3, 3, 'MR1', 'MR', '20260306', '080000', 'MR knee', 'SPS3');
INSERT INTO performed_procedure_steps (sop_instance_uid, study_instance_uid, stationaetitle, start_date, start_time,
                                       procedure_step_id, status, modality, comments)
  VALUES ('1.2.826.0.1.3680043.2.9.1', '1.2.826.0.1.3680043.2.1.1', 'CT1', '20260305', '101500', 'PPS1',
          'IN PROGRESS', 'CT', 'Patient''s "first" scan');
INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk)
  VALUES ('1.2.826.0.1.3680043.2.9.1', 1), ('1.2.826.0.1.3680043.2.9.1', 2);
INSERT INTO protocol_codes (p_id, code_value, coding_scheme_designator, code_meaning)
  VALUES (1, 'CTHEAD', '99LOCAL', 'CT head routine'), (2, 'CTNECK', '99LOCAL', 'CT neck routine');
INSERT INTO pps_has_protocol_codes (performed_procedure_step_fk, protocol_code_fk)
  VALUES ('1.2.826.0.1.3680043.2.9.1', 1), ('1.2.826.0.1.3680043.2.9.1', 2);
INSERT INTO radiation_dose (pps_fk, number_of_exposures, comments)
  VALUES ('1.2.826.0.1.3680043.2.9.1', '3', 'first'), ('1.2.826.0.1.3680043.2.9.1', '4', 'second');
INSERT INTO exposure_dose (pps_fk, kvp, tube_current) VALUES ('1.2.826.0.1.3680043.2.9.1', '120', '200');
INSERT INTO pp_reason (pps_fk, code_value, coding_scheme_designator, code_meaning)
  VALUES ('1.2.826.0.1.3680043.2.9.1', 'R1', 'DCM', 'Reason one'),
         ('1.2.826.0.1.3680043.2.9.1', 'R2', 'DCM', 'Reason two');
INSERT INTO hl7_msh (p_id, sending_application, sending_facility, date_time_of_message, message_type,
                     message_controle_id, message_version_id, accept_acknowledgement, application_acknowledgement)
  VALUES (1, 'RIS', 'HOSP', 20260305090000, 'ORM^O01', 'ORD123', '2.3.1', '', '');
INSERT INTO hl7_orders (isr_fk, hl7_msh_fk, message_status, accept_acknowledgement_status,
                        application_acknowledgement_status, order_status)
  VALUES (1, 1, 'NW', 'AA', 'CA', '');
