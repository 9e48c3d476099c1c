-- worklist.db content for the order status message: patient P100 with one
-- order (accession A100, p_id 1) of two requested procedures, each with one
-- scheduled step; one performed step (MPPS 1.2.826.0.1.3680043.2.9.1)
-- performed both. A second order (p_id 2) of another patient shows that only
-- the order named is touched. Both orders came in one ORM^O01 (hl7_msh 1).
INSERT INTO patients (p_id, patient_id, name_dicom, birthdate, sex, state, medical_alerts)
  VALUES (1, 'P100', 'Doe^John^Paul^Dr^Jr', '19700101', 'M', 'Wheelchair/stretcher bound', 'Latex'),
         (2, 'P200', 'Roe^Jane', '19800202', 'F', '', '');
INSERT INTO visits (p_id, admission_id, institution_name, current_patient_location)
  VALUES (1, 'V100', 'St. Mary''s', 'WARD1');
INSERT INTO imaging_service_requests (p_id, patient_fk, requesting_physician, referring_physician, comments,
                                      accession_number, requesting_service)
  VALUES (1, 1, 'House^Gregory', 'Smith^Anna', 'urgent', 'A100', 'RAD'),
         (2, 2, '', '', '', 'A200', '');
INSERT INTO requested_procedures (p_id, imaging_service_request_fk, visit_fk, procedure_id, description,
                                  study_instance_uid, priority, rpc_code_value, rpc_coding_scheme_designator,
                                  rpc_code_meaning)
  VALUES (1, 1, 1, 'RP1', 'CT head', '1.2.826.0.1.3680043.2.1.1', 'HIGH', 'CTHEAD', 'LOCAL', 'CT head'),
         (2, 1, 1, 'RP2', 'CT neck', '1.2.826.0.1.3680043.2.1.2', 'ROUTINE', 'CTNECK', 'LOCAL', 'CT neck'),
         (3, 2, NULL, 'RP3', 'MR knee', '1.2.826.0.1.3680043.2.1.3', 'ROUTINE', 'MRKNEE', 'LOCAL', 'MR knee');
INSERT INTO scheduled_procedure_steps (p_id, requested_procedure_fk, stationaetitle, stationname, modality,
                                       performing_physician, start_date, start_time, description, location,
                                       procedure_step_id)
  VALUES (1, 1, 'CT1', 'Station 1', 'CT', 'Jones^Tom', '20260305', '100000', 'CT head plain', 'Room 1', 'SPS1'),
         (2, 2, 'CT1', 'Station 1', 'CT', 'Jones^Tom', '20260305', '103000', 'CT neck plain', 'Room 1', 'SPS2'),
         (3, 3, 'MR1', 'Station 2', 'MR', '', '20260306', '080000', 'MR knee', 'Room 2', 'SPS3');
INSERT INTO performed_procedure_steps (sop_instance_uid, study_instance_uid, stationaetitle, start_date, start_time,
                                       procedure_step_id, status, modality)
  VALUES ('1.2.826.0.1.3680043.2.9.1', '1.2.826.0.1.3680043.2.1.1', 'CT1', '20260305', '101500', 'PPS1',
          'IN PROGRESS', 'CT');
INSERT INTO pps_has_sps (performed_procedure_step_fk, scheduled_procedure_step_fk)
  VALUES ('1.2.826.0.1.3680043.2.9.1', 1), ('1.2.826.0.1.3680043.2.9.1', 2);
INSERT INTO hl7_msh (p_id, sending_application, sending_facility, date_time_of_message, message_type,
                     message_controle_id, message_version_id, accept_acknowledgement, application_acknowledgement)
  VALUES (1, 'RIS', 'HOSP', 20260305090000, 'ORM^O01', 'ORD123', '2.3.1', '', '');
INSERT INTO hl7_orders (isr_fk, hl7_msh_fk, message_status, accept_acknowledgement_status,
                        application_acknowledgement_status, order_status)
  VALUES (1, 1, 'NW', 'AA', 'CA', ''), (2, 1, 'NW', 'AA', 'CA', '');
